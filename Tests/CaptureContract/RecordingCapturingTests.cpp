/*
 * Pins what a capture gets from the base class when it implements nothing beyond the required
 * methods, and the codes that markup errors carry. Optional calls such as activation and overlay
 * updates must pass without effect, while markup calls must be refused with an error instead of
 * being silently ignored.
 */
#include "RecorderMacCore/Markup/MarkupBatch.hpp"
#include "RecorderMacCore/Markup/MarkupSceneError.hpp"
#include "RecorderMacCore/Capture/Contract/RecordingCapturing.hpp"

#include <string>

#include <gtest/gtest.h>

namespace wexi {
namespace {

// A capture that provides only what every capture must, as the camera recorder does.
class MinimalCapture : public RecordingCapturing {
public:
    RecordingStart start(const RecordingConfig&, const std::string&) override { return {}; }
    void pause() override {}
    void resume() override {}
    std::string finishCapture() override { return "session"; }
    void abort() noexcept override {}
    void setMicrophoneEnabled(bool) override {}
    void selectMicrophone(const std::string&) override {}
};

TEST(RecordingCapturing, DefaultsDoNothingAndRefuseMarkup) {
    MinimalCapture capture;
    int delivered = 0;
    // Counts deliveries. The defaults have no events of their own, so the count must still be 0
    // after activation and the overlay updates.
    capture.setEventSink([&](const RecordingCaptureEvent&) { ++delivered; });
    capture.activate();
    capture.updateCaptureOverlays(CaptureOverlayConfig{42, "bubble"});
    capture.updateCaptureOverlays(std::nullopt);
    EXPECT_EQ(delivered, 0);

    const MarkupBatch batch{"batch-1", 0, 1, {MarkupOperation::Clear{}}};
    // Takes any callable, so one check serves both markup methods. The name tells them apart in a
    // failure message, where the source line would be the same.
    const auto expectUnavailable = [](auto&& markupCall, const char* name) {
        try {
            markupCall();
            ADD_FAILURE() << name << " needs markup";
        } catch (const MarkupSceneError& error) {
            EXPECT_EQ(error.kind(), MarkupSceneError::Kind::unavailable) << name;
            EXPECT_STREQ(error.what(), "MARKUP_UNAVAILABLE") << name;
        }
    };
    expectUnavailable([&] { capture.applyMarkup(batch); }, "applyMarkup");
    expectUnavailable([&] { capture.captureMarkupBarrier(); }, "captureMarkupBarrier");
}

// Ties each kind to its code and its text, so a change to either shows up here. For example,
// limitExceeded must report markupLimitExceeded and the text MARKUP_LIMIT_EXCEEDED.
TEST(MarkupSceneError, TextIsTheStableCode) {
    const struct {
        MarkupSceneError::Kind kind;
        RecorderStableErrorCode code;
        const char* text;
    } cases[] = {
        {MarkupSceneError::Kind::invalidMessage, RecorderStableErrorCode::invalidMessage,
         "INVALID_MESSAGE"},
        {MarkupSceneError::Kind::limitExceeded, RecorderStableErrorCode::markupLimitExceeded,
         "MARKUP_LIMIT_EXCEEDED"},
        {MarkupSceneError::Kind::revisionConflict, RecorderStableErrorCode::markupRevisionConflict,
         "MARKUP_REVISION_CONFLICT"},
        {MarkupSceneError::Kind::unavailable, RecorderStableErrorCode::markupUnavailable,
         "MARKUP_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        const MarkupSceneError error(c.kind);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_STREQ(error.what(), c.text);
    }
}

} // namespace
} // namespace wexi
