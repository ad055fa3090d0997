#pragma once
// What the patch engine and the game tracking need of the update window: a status line and a
// progress indicator. The window's widgets implement them; tests and the headless tool supply
// their own.

#include <cstdint>
#include <string>

namespace engine {

class StatusLine {
 public:
  virtual ~StatusLine() = default;
  // Replaces the whole text. May be called from any thread.
  virtual void setText(const std::string& text) = 0;
};

class ProgressIndicator {
 public:
  virtual ~ProgressIndicator() = default;
  // 0 to 1; the indicator redraws itself. May be called from any thread.
  virtual void setValue(double value) = 0;
};

// How far a pass's downloads have come, for a display of bytes and speed (the headless tool's).
class DownloadMeter {
 public:
  virtual ~DownloadMeter() = default;
  // bytes: what all downloads of the pass have received so far. expected: a guess at what they
  // will have received in all, from the lengths known so far and the entries not looked at yet
  // (0: no guess yet). progress: the pass's progress value, moved on within the entry that the
  // pass waits for by the share of its file that has arrived. From the thread that receives, a
  // few times a second at most.
  virtual void downloaded(std::uint64_t bytes, std::uint64_t expected, double progress) = 0;
  // Once, when the pass ends (whether or not it succeeded): what it fetched in all for the
  // files (whole downloads, patches, chunk indexes and ranges; not the list), and the sizes of
  // the files it updated, those copied from a file of the same content included. From the
  // pass's thread.
  virtual void passEnded(std::uint64_t fetched, std::uint64_t updated) {
    (void)fetched;
    (void)updated;
  }
};

// The application object as the launcher's tasks see it.
class Application {
 public:
  virtual ~Application() = default;
  // Closes every window and ends the event loop. Any thread, any number of times; the first
  // request counts.
  virtual void quit() = 0;
};

}  // namespace engine
