/*
 * Checks the texts and the success test on wait statuses built by hand, without starting a child.
 */
#include "base/signal_names.h"

#include <signal.h>

#include <gtest/gtest.h>

TEST(WaitStatusText, ExitAndSignals) {
  // The exit code sits in the second byte, a signal in the low seven bits.
  EXPECT_EQ(waitStatusText(2 << 8), "exit status 2");
  EXPECT_EQ(waitStatusText(SIGKILL), "signal: killed");
  EXPECT_EQ(waitStatusText(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(signalDescription(1), "hangup");
  EXPECT_EQ(signalDescription(31), "bad system call");
  EXPECT_EQ(signalDescription(34), "signal 34");
  EXPECT_TRUE(exitedSuccessfully(0));
  EXPECT_FALSE(exitedSuccessfully(1 << 8));
}
