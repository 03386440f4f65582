#pragma once
// Whether the window system OpenCV's highgui would use can be reached. Its Qt
// backend aborts the whole process when it cannot open its platform, so the
// question has to be answered before the first window call.

#include <string>

namespace orvandel::image::detail {

// Empty when a window can be shown; otherwise why not, in words a user can act on.
std::string display_problem();

}  // namespace orvandel::image::detail
