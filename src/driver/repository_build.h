// One run of the tool: rebuilds dists/sid from the packages under pool.
#pragma once

// Runs every stage in order in the current directory, logging progress.
// Returns the exit status: 0 after the closing banner, 1 after a fatal line.
int runRepositoryBuild();
