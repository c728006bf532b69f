#pragma once

#include "RecorderMacCore/Catalog/CaptureSourceCataloging.hpp"
#include "RecorderMacCore/Service/RecorderServiceMonitor.hpp"
#include "RecorderProtocol/JSONValue.hpp"
#include "RecorderProtocol/RecorderCommand.hpp"

#include <memory>

namespace wexi {

// The commands that act on the live recording without starting or ending it: its overlays, its
// markup and its microphone. Each checks the command's session against the monitor's (see
// RecorderServiceMonitor::liveCapture), then calls the capture without the lock. Each returns
// the success value or throws; the service maps the failure.
class RecordingControls {
public:
    RecordingControls(RecorderServiceMonitor& monitor,
                      std::shared_ptr<CaptureSourceCataloging> sourceCatalog);

    JSONValue updateOverlays(const RecorderCommand& command);
    JSONValue applyMarkup(const RecorderCommand& command);
    JSONValue captureMarkupBarrier(const RecorderCommand& command);
    JSONValue setMicrophoneEnabled(const RecorderCommand& command);
    JSONValue selectMicrophone(const RecorderCommand& command);

private:
    RecorderServiceMonitor& monitor_;
    const std::shared_ptr<CaptureSourceCataloging> sourceCatalog_;
};

} // namespace wexi
