// One run of the tool: rebuilds dists/<Codename> (dists/sid without
// settings) from the packages under pool, as mkaptrepo.conf says.
#pragma once

#include "driver/dist_tree.h"

// Reads the settings, then runs every stage in order in the current
// directory, logging progress; `gate` is where a stop signal meets the
// publish. Returns the exit status: 0 after the closing banner, 1 after a
// fatal line.
int runRepositoryBuild(PublishGate& gate);
