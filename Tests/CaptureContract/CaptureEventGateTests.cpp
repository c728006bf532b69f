/*
 * Drives the event gate through its four phases and checks which capture events may be sent on at
 * once, which are held and which are lost. A new gate holds back events until it is activated;
 * activation hands over what was held and either opens the gate or, after a held source end,
 * closes it for good. Teardown closes it as well, and a reset brings it back to the start. The
 * small builder functions put a gate into each phase, and the last test covers the equality of
 * events that the other comparisons depend on.
 */
#include "RecorderMacCore/Capture/Contract/CaptureEventGate.hpp"

#include <gtest/gtest.h>

namespace wexi {
namespace {

using Event = RecordingCaptureEvent;

// Four events of different kinds. The equality test also uses the array and needs its entries to
// be distinct.
const Event allEvents[] = {Event::devicesChanged(RecorderSourceType::microphone),
                           Event::cursorClicked(), Event::markupDegraded(), Event::sourceEnded()};

CaptureEventGate preparedGate() {
    return {};
}
CaptureEventGate activeGate() {
    CaptureEventGate gate;
    gate.activate();
    return gate;
}
// The order matters: the source end has to arrive before activation. Sent to an active gate it
// would pass through and leave the gate open.
CaptureEventGate terminalGate() {
    CaptureEventGate gate;
    gate.admit(Event::sourceEnded());
    gate.activate();
    return gate;
}
CaptureEventGate teardownGate() {
    CaptureEventGate gate = activeGate();
    gate.beginTeardown();
    return gate;
}

TEST(CaptureEventGate, AdmitsByPhase) {
    const struct {
        const char* phase;
        // A function rather than a ready gate, because admitting an event can change the gate.
        // Each check starts from a fresh one.
        CaptureEventGate (*make)();
        bool sends;
        bool acceptsSourceEnd;
    } phases[] = {
        {"prepared", preparedGate, false, true},
        {"active", activeGate, true, true},
        {"terminal", terminalGate, false, false},
        {"teardown", teardownGate, false, false},
    };
    for (const auto& phase : phases) {
        for (const Event& event : allEvents) {
            CaptureEventGate gate = phase.make();
            // A false answer means only that the event is not sent now. In the prepared phase it
            // may still be held for activation.
            EXPECT_EQ(gate.admit(event), phase.sends)
                << phase.phase << " kind " << static_cast<int>(event.kind());
        }
        // Asked of a gate that has admitted nothing since it was made, so a source end from the
        // loop above cannot affect the answer.
        EXPECT_EQ(phase.make().acceptsSourceEnd(), phase.acceptsSourceEnd) << phase.phase;
    }
}

// Clicks and device changes that arrive too early are dropped, while a markup failure and a source
// end are held once each. The source end arrives first here but is released last, so the receiver
// hears of the markup failure before the end.
TEST(CaptureEventGate, ActivationReleasesHeldEventsInFixedOrderAndEndsTerminalAfterASourceEnd) {
    CaptureEventGate gate;
    EXPECT_FALSE(gate.admit(Event::sourceEnded()));
    EXPECT_FALSE(gate.admit(Event::cursorClicked()));
    EXPECT_FALSE(gate.admit(Event::markupDegraded()));
    EXPECT_FALSE(gate.admit(Event::markupDegraded())); // held once, however often it comes
    EXPECT_FALSE(gate.admit(Event::devicesChanged(RecorderSourceType::microphone)));
    EXPECT_FALSE(gate.admit(Event::sourceEnded()));

    const auto activation = gate.activate();
    ASSERT_TRUE(activation.has_value());
    EXPECT_EQ(activation->events,
              (std::vector<Event>{Event::markupDegraded(), Event::sourceEnded()}));
    EXPECT_FALSE(gate.acceptsSourceEnd());
    for (const Event& event : allEvents)
        EXPECT_FALSE(gate.admit(event));
    // The gate has already left the prepared phase, so there is nothing to activate and the result
    // is empty.
    EXPECT_FALSE(gate.activate().has_value());
}

TEST(CaptureEventGate, ActivationWithoutASourceEndOpensTheGateOnce) {
    CaptureEventGate quiet;
    const auto empty = quiet.activate();
    // An activation that held nothing still returns a value with an empty list. No value at all
    // means that the gate was not in a state to be activated.
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->events.empty());
    EXPECT_FALSE(quiet.activate().has_value()); // a second activation does nothing
    EXPECT_TRUE(quiet.admit(Event::sourceEnded()));
    EXPECT_TRUE(quiet.admit(Event::cursorClicked())); // a source end while active keeps it open

    CaptureEventGate degraded;
    degraded.admit(Event::markupDegraded());
    EXPECT_EQ(degraded.activate()->events, std::vector<Event>{Event::markupDegraded()});
    EXPECT_TRUE(degraded.admit(Event::cursorClicked()));
}

// Both ways of discarding held events are covered, including a reset of a gate that is already
// active, which must make it possible to activate it again.
TEST(CaptureEventGate, ResetAndTeardownForgetHeldEvents) {
    CaptureEventGate gate;
    gate.admit(Event::markupDegraded());
    gate.admit(Event::sourceEnded());
    gate.reset();
    EXPECT_TRUE(gate.activate()->events.empty());

    gate.reset();
    gate.admit(Event::sourceEnded());
    gate.beginTeardown();
    // Teardown refuses activation, so the held source end cannot slip out afterwards. A reset is
    // needed before the gate works again.
    EXPECT_FALSE(gate.activate().has_value());
    gate.reset(); // state taken down after the drain: held events are gone for good
    EXPECT_TRUE(gate.activate()->events.empty());
    EXPECT_TRUE(gate.admit(Event::cursorClicked()));
}

TEST(RecordingCaptureEvent, EqualityComparesTheDeviceKind) {
    EXPECT_EQ(Event::devicesChanged(RecorderSourceType::microphone),
              Event::devicesChanged(RecorderSourceType::microphone));
    EXPECT_NE(Event::devicesChanged(RecorderSourceType::microphone),
              Event::devicesChanged(RecorderSourceType::camera));
    // Compares each pair in both directions: an event equals itself and none of the other three.
    for (std::size_t i = 0; i < std::size(allEvents); ++i)
        for (std::size_t j = 0; j < std::size(allEvents); ++j)
            EXPECT_EQ(allEvents[i] == allEvents[j], i == j);
    EXPECT_EQ(Event::devicesChanged(RecorderSourceType::camera).sourceType(),
              RecorderSourceType::camera);
    EXPECT_FALSE(Event::cursorClicked().sourceType().has_value());
}

} // namespace
} // namespace wexi
