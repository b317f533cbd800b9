// The texts that say how a child ended: its wait status read as "exit status
// 2" or "signal: killed", and the names of the signals.
#pragma once

#include <string>

// True for a child that exited normally with status 0.
bool exitedSuccessfully(int waitStatus);

// Why a child did not succeed: "exit status 2", "signal: killed",
// "signal: segmentation fault (core dumped)"; "unknown wait status N" for a
// status that says neither.
std::string waitStatusText(int waitStatus);

// "hangup" … "bad system call" for 1 to 31, otherwise "signal N".
std::string signalDescription(int signalNumber);
