// What the version views run off the GUI thread: the reads of previews and
// the sorting of change lists. That work goes through Qt's process-wide
// objects (the content-type database, the image plug-ins), which end with
// the process, and it outlives the view that asked for it (a window closed
// mid-read drops only the answer). Both queues are among those a program's
// end waits for (waitForQueuedWork); otherwise a read still inside the
// content-type database finds its lock destroyed under it.
#pragma once

#include "app/core/helper/HelperCalls.hpp"

namespace tr::app {

Offloader& previewReads();
Offloader& changeListWork();

}  // namespace tr::app
