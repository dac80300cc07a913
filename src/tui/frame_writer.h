// FrameWriter: puts frames on the terminal, rewriting only the lines that changed since the
// previous frame. A frame is drawn from the top-left corner of the screen, each line cut to the
// terminal's width; a frame taller than the screen shows its last rows. Not thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mivo::tui {

class FrameWriter {
 public:
  // The bytes that turn the screen from the previous frame into `frame`, as one synchronized
  // update (CSI ? 2026 h ... CSI ? 2026 l); empty when nothing changed.
  std::string Render(std::string_view frame, int width, int height);
  // Forgets what is on the screen (after a resize): the next frame clears it and is drawn whole.
  void Invalidate() { full_ = true; }
  // The bytes that leave the cursor on a fresh line below the last frame.
  std::string Finish(int height) const;

 private:
  std::vector<std::string> lines_;
  std::string last_frame_;  // as given, to skip the work when nothing changed
  int last_width_ = 0;
  int last_height_ = 0;
  bool full_ = true;
};

}  // namespace mivo::tui
