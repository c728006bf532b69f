#include "RecorderMacCore/Markup/CaptureAppendBarrier.hpp"
#include "RecorderMacCore/Markup/CaptureBarrierVideoIntake.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using namespace std::chrono_literals;
using Error = CaptureAppendBarrierError;
using Result = CaptureAppendBarrier::Result;

const MP4WriterAppendOutcome appended = MP4WriterAppendOutcome::appended(MediaTime::zero());
const MP4WriterAppendOutcome backpressure = MP4WriterAppendOutcome::backpressure();
const MP4WriterAppendOutcome failure = MP4WriterAppendOutcome::failure();

// Time-outs that the test fires by hand, in place of the capture queue's delayed work.
struct ManualTimeouts {
    struct Scheduled {
        std::chrono::nanoseconds delay;
        std::function<void()> action;
        bool cancelled = false;
    };
    std::vector<std::shared_ptr<Scheduled>> scheduled;

    CaptureAppendBarrier::ScheduleTimeout function() {
        return [this](std::chrono::nanoseconds delay, std::function<void()> action) {
            auto entry = std::make_shared<Scheduled>(Scheduled{delay, std::move(action)});
            scheduled.push_back(entry);
            return [entry] { entry->cancelled = true; };
        };
    }
    // Runs a time-out as the queue would: also one that was cancelled too late to stop it.
    void fire(std::size_t index) { scheduled.at(index)->action(); }
};

// Every answer a waiter received, in order.
struct Answers {
    std::vector<Result> received;
    CaptureAppendBarrier::Completion completion() {
        return [this](Result result) { received.push_back(result); };
    }
};

std::string describe(const Result& result) {
    if (const auto* sequence = std::get_if<std::uint64_t>(&result))
        return "frame " + std::to_string(*sequence);
    switch (std::get<Error>(result)) {
    case Error::cancelled:
        return "cancelled";
    case Error::timedOut:
        return "timedOut";
    case Error::unavailable:
        return "unavailable";
    }
    return "?";
}

std::vector<std::string> describe(const std::vector<Result>& results) {
    std::vector<std::string> texts;
    for (const auto& result : results)
        texts.push_back(describe(result));
    return texts;
}

class CaptureAppendBarrierTest : public ::testing::Test {
protected:
    ManualTimeouts timeouts;
    std::shared_ptr<CaptureAppendBarrier> barrier =
        CaptureAppendBarrier::create(timeouts.function());
    Answers answers;

    bool wait(std::optional<std::int64_t> requiredRevision = std::nullopt) {
        return barrier->waitForLaterAppend(250ms, requiredRevision, answers.completion());
    }
};

TEST_F(CaptureAppendBarrierTest, AWaitAnswersTheSequenceOfTheNextAppendedFrame) {
    ASSERT_TRUE(wait());
    ASSERT_EQ(timeouts.scheduled.size(), 1u);
    EXPECT_EQ(timeouts.scheduled[0]->delay, 250ms);
    // Refused frames are not counted and do not end the wait.
    barrier->record(backpressure);
    barrier->record(failure);
    EXPECT_TRUE(answers.received.empty());
    barrier->record(appended);
    EXPECT_EQ(describe(answers.received), std::vector<std::string>{"frame 1"});
    EXPECT_TRUE(timeouts.scheduled[0]->cancelled);
    EXPECT_FALSE(barrier->hasPendingWaiter());

    // Frames appended before a wait do not answer it.
    barrier->record(appended);
    barrier->record(appended);
    ASSERT_TRUE(wait());
    barrier->record(appended);
    EXPECT_EQ(describe(answers.received), (std::vector<std::string>{"frame 1", "frame 4"}));
}

TEST_F(CaptureAppendBarrierTest, AWaitThatSeesNoFrameTimesOutAndAStaleTimeOutIsIgnored) {
    ASSERT_TRUE(wait());
    timeouts.fire(0);
    EXPECT_EQ(describe(answers.received), std::vector<std::string>{"timedOut"});
    EXPECT_FALSE(barrier->hasPendingWaiter());

    // The first time-out fires again once a second wait is pending: it belongs to another wait.
    ASSERT_TRUE(wait());
    timeouts.fire(0);
    EXPECT_TRUE(barrier->hasPendingWaiter());
    barrier->record(appended);
    // And the second one's own time-out after its frame changes nothing either.
    timeouts.fire(1);
    EXPECT_EQ(describe(answers.received), (std::vector<std::string>{"timedOut", "frame 1"}));
}

TEST_F(CaptureAppendBarrierTest, OneWaiterAtATime) {
    ASSERT_TRUE(wait());
    Answers second;
    EXPECT_FALSE(barrier->waitForLaterAppend(250ms, std::nullopt, second.completion()));
    EXPECT_EQ(describe(second.received), std::vector<std::string>{"unavailable"});
    // The refused wait scheduled nothing and left the first alone.
    EXPECT_EQ(timeouts.scheduled.size(), 1u);
    EXPECT_FALSE(timeouts.scheduled[0]->cancelled);
    barrier->record(appended);
    EXPECT_EQ(describe(answers.received), std::vector<std::string>{"frame 1"});
}

TEST_F(CaptureAppendBarrierTest, CancelFailsThePendingWaitAndRefusesLaterOnesUntilReset) {
    barrier->record(appended);
    ASSERT_TRUE(wait());
    barrier->cancel();
    EXPECT_TRUE(timeouts.scheduled[0]->cancelled);
    EXPECT_FALSE(wait());
    barrier->record(appended);
    EXPECT_EQ(describe(answers.received), (std::vector<std::string>{"cancelled", "unavailable"}));

    barrier->reset();
    EXPECT_EQ(barrier->appendedSequence(), 0u);
    ASSERT_TRUE(wait());
    barrier->record(appended);
    EXPECT_EQ(describe(answers.received).back(), "frame 1");
}

TEST_F(CaptureAppendBarrierTest, ResetFailsThePendingWaitAndCountsAgainFromZero) {
    barrier->record(appended);
    barrier->record(appended);
    ASSERT_TRUE(wait());
    barrier->reset();
    EXPECT_EQ(describe(answers.received), std::vector<std::string>{"cancelled"});
    EXPECT_TRUE(timeouts.scheduled[0]->cancelled);
    ASSERT_TRUE(wait());
    barrier->record(appended);
    EXPECT_EQ(describe(answers.received), (std::vector<std::string>{"cancelled", "frame 1"}));
}

TEST_F(CaptureAppendBarrierTest, ACompletionMayWaitAgainAtOnce) {
    std::vector<std::string> log;
    std::function<void(Result)> again = [&](Result result) {
        log.push_back(describe(result));
        if (log.size() < 3) {
            EXPECT_TRUE(barrier->waitForLaterAppend(250ms, std::nullopt, again));
        }
    };
    ASSERT_TRUE(barrier->waitForLaterAppend(250ms, std::nullopt, again));
    barrier->record(appended);
    barrier->record(appended);
    timeouts.fire(2);
    EXPECT_EQ(log, (std::vector<std::string>{"frame 1", "frame 2", "timedOut"}));
}

TEST_F(CaptureAppendBarrierTest, ATimeOutThatRunsAtOnceEndsTheWaitAndCancelsWhatItScheduled) {
    // A controller that is gone runs the time-out right away.
    bool cancelCalled = false;
    auto immediate =
        CaptureAppendBarrier::create([&](std::chrono::nanoseconds, std::function<void()> action) {
            action();
            return [&] { cancelCalled = true; };
        });
    EXPECT_FALSE(immediate->waitForLaterAppend(250ms, std::nullopt, answers.completion()));
    EXPECT_EQ(describe(answers.received), std::vector<std::string>{"timedOut"});
    EXPECT_TRUE(cancelCalled);
    EXPECT_FALSE(immediate->hasPendingWaiter());
}

TEST_F(CaptureAppendBarrierTest, AWaitForARevisionEndsOnlyWithAFrameThatShowsIt) {
    barrier->record(appended, 3);
    ASSERT_TRUE(wait(5));
    // Older markup, none at all (a degraded or captured frame), or a refused frame showing it.
    barrier->record(appended, 4);
    barrier->record(appended, std::nullopt);
    barrier->record(backpressure, 5);
    EXPECT_TRUE(answers.received.empty());
    // A later revision includes the one asked for; the sequence still counts every frame.
    barrier->record(appended, 6);
    EXPECT_EQ(describe(answers.received), std::vector<std::string>{"frame 4"});

    // Without a revision any appended frame does.
    ASSERT_TRUE(wait());
    barrier->record(appended, std::nullopt);
    EXPECT_EQ(describe(answers.received).back(), "frame 5");
}

// The terminal-frame rule of a paused recording, step by step.
using PausedFrame = CaptureBarrierVideoIntake::PausedFrame;

TEST(CaptureBarrierVideoIntakeTest, LetsOneFrameCapturedAfterThePauseClosedThrough) {
    CaptureBarrierVideoIntake intake;
    const MediaTime closedAt = MediaTime::make(10, 1);
    EXPECT_EQ(intake.takePausedFrame(closedAt), PausedFrame::drop);

    intake.acceptTerminalVideoFrame(closedAt);
    EXPECT_TRUE(intake.acceptsTerminalVideoFrame());
    // Captured during the pause: written now it would land before the last frame written.
    EXPECT_EQ(intake.takePausedFrame(MediaTime::make(9, 1)), PausedFrame::drop);
    EXPECT_EQ(intake.takePausedFrame(MediaTime::invalid()), PausedFrame::drop);
    EXPECT_EQ(intake.takePausedFrame(closedAt), PausedFrame::write);
    EXPECT_FALSE(intake.acceptsTerminalVideoFrame());
    // One frame per request; while it is on its way (a composition in flight) others drop.
    EXPECT_EQ(intake.takePausedFrame(MediaTime::make(11, 1)), PausedFrame::drop);
    intake.finishAppend(backpressure);
    // Offered, even if refused: the next paused frame begins the pause again, once.
    EXPECT_EQ(intake.takePausedFrame(MediaTime::make(12, 1)), PausedFrame::dropAndBeginPause);
    EXPECT_EQ(intake.takePausedFrame(MediaTime::make(13, 1)), PausedFrame::drop);
}

TEST(CaptureBarrierVideoIntakeTest, ABarrierThatGivesUpReopensOnlyAPauseLeftWithoutItsFrame) {
    struct Case {
        const char* name;
        std::function<void(CaptureBarrierVideoIntake&)> before;
        bool pauseAgainNow;
        PausedFrame nextPausedFrame;
    };
    const auto awaiting = [](CaptureBarrierVideoIntake& intake) {
        intake.acceptTerminalVideoFrame(MediaTime::zero());
    };
    const auto admitted = [&](CaptureBarrierVideoIntake& intake) {
        awaiting(intake);
        ASSERT_EQ(intake.takePausedFrame(MediaTime::make(1, 1)), PausedFrame::write);
    };
    const std::vector<Case> cases = {
        {"nothing asked for", [](CaptureBarrierVideoIntake&) {}, false, PausedFrame::drop},
        {"no frame came", awaiting, true, PausedFrame::drop},
        // Its frame is still on its way; the pause begins again after it as usual.
        {"the frame is on its way", admitted, false, PausedFrame::drop},
        {"the frame was offered",
         [&](CaptureBarrierVideoIntake& intake) {
             admitted(intake);
             intake.finishAppend(appended);
         },
         false, PausedFrame::dropAndBeginPause},
        // A frame appended while it was awaited (the recording resumed meanwhile) ends the wait.
        {"another frame was appended",
         [&](CaptureBarrierVideoIntake& intake) {
             awaiting(intake);
             intake.finishAppend(appended);
         },
         false, PausedFrame::drop},
        {"reset",
         [&](CaptureBarrierVideoIntake& intake) {
             awaiting(intake);
             intake.reset();
         },
         false, PausedFrame::drop},
    };
    for (const Case& c : cases) {
        CaptureBarrierVideoIntake intake;
        c.before(intake);
        EXPECT_EQ(intake.withdraw(), c.pauseAgainNow) << c.name;
        EXPECT_EQ(intake.takePausedFrame(MediaTime::make(5, 1)), c.nextPausedFrame) << c.name;
    }

    // A frame refused while one is awaited does not end the wait.
    CaptureBarrierVideoIntake intake;
    awaiting(intake);
    intake.finishAppend(backpressure);
    EXPECT_TRUE(intake.acceptsTerminalVideoFrame());
}

} // namespace
} // namespace wexi
