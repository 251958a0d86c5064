/*
 * Checks that a named lock has one holder at a time, first within one process and then between a
 * parent and a forked child. Two pipes put the child's steps in order: it reports that it holds
 * the lock, then waits for permission to end.
 */
#include "singleInstance/SingleInstance.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <optional>

namespace quorral {
namespace {

constexpr const char* lockName = "quorral-unit-single-instance";

TEST(SingleInstance, OneHolderAtATimeAndTheLockIsFreedWithItsHolder) {
    // An optional lets the test drop the lock midway with reset().
    std::optional<SingleInstance> first;
    first.emplace(lockName);
    EXPECT_THROW(SingleInstance second(lockName), SingleInstanceException);
    // Another name is another lock.
    EXPECT_NO_THROW(SingleInstance other("quorral-unit-single-instance-other"));

    first.reset();
    EXPECT_NO_THROW(SingleInstance again(lockName));
}

TEST(SingleInstance, AnotherProcessCannotTakeAHeldLockAndGetsItOnceTheHolderEnds) {
    // The child holds the lock until we tell it to end.
    int ready[2];
    // One pipe carries the child's "held" signal, the other the parent's "end now".
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SingleInstance held(lockName);
        char byte = 1;
        // Written only after the lock is taken, so the parent's attempt can't come too early. The
        // separate exit codes tell a failed write from a failed read.
        if (write(ready[1], &byte, 1) != 1) _exit(2);
        if (read(release[0], &byte, 1) < 0) _exit(3);
        // Ends without running destructors: the kernel frees the name.
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_THROW(SingleInstance taken(lockName), SingleInstanceException);

    ASSERT_EQ(write(release[1], &byte, 1), 1);
    int status = 0;
    // Waiting for the child's end comes before the new attempt, which could otherwise run while
    // the child still holds the lock.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NO_THROW(SingleInstance mine(lockName));
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

}  // namespace
}  // namespace quorral
