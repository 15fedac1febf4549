// Progress bars of blob transfers, drawn on a terminal.
//
// A ProgressArea owns a set of bars and a drawing thread that redraws all of
// them in place a few times a second; Wait() draws the final frame and stops
// the thread. A Bar is updated from the transfer threads; all of its
// operations are thread-safe. A bar that is completed or aborted keeps its
// last line; one aborted with drop disappears.
//
// An area made without an output draws nothing, so callers create bars the
// same way whether or not the report goes to a terminal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/io/io.h"

namespace imgferry::copy {

// The width of a bar's filler, in columns.
inline constexpr int kProgressBarWidth = 40;
// Labels name a digest by at most this many hexadecimal digits.
inline constexpr size_t kProgressLabelDigits = 25;

// bytes in binary units with one decimal ("512.0B", "1.5MiB"); withSpace
// puts a space between number and unit ("1.5 MiB").
std::string formatBinarySize(double bytes, bool withSpace);

enum class BarStyle {
  Spinner,  // size unknown (or a reused blob): a spinner and the speed
  Partial,  // a partial transfer: current / total and the skipped part
  Normal,   // a full transfer of known size: current / total and the speed
};

class Bar {
 public:
  Bar(std::string label, std::string completionWord, int64_t total, BarStyle style);

  void IncrBy(int64_t n);
  void SetCurrent(int64_t v);
  // The part of the total shown as skipped (partial transfers).
  void SetRefill(int64_t v);
  // Sets the total; with complete the bar is finished (its label gains the
  // completion word and the filler is cleared).
  void SetTotal(int64_t total, bool complete);
  int64_t Current() const;
  int64_t Total() const;
  bool Completed() const;
  // Ends the bar without completing it, unless it is already complete; with
  // drop it is removed from the display.
  void Abort(bool drop);
  bool Dropped() const;
  bool Finished() const;

  // The bar's line as it is to be drawn at now (no newline). Each call also
  // takes a sample for the speed average.
  std::string Render(std::chrono::steady_clock::time_point now);

 private:
  std::string rightText(double speed, bool completed) const;

  mutable std::mutex mu_;
  const std::string label_;
  const std::string completionWord_;
  const BarStyle style_;
  // Protected by mu_.
  int64_t total_;
  int64_t current_ = 0;
  int64_t refill_ = 0;
  bool completed_ = false;
  bool aborted_ = false;
  bool dropped_ = false;
  unsigned frame_ = 0;
  std::chrono::steady_clock::time_point started_;
  // (time, bytes) samples, at most 30 intervals apart.
  std::deque<std::pair<std::chrono::steady_clock::time_point, int64_t>> samples_;
};

class ProgressArea {
 public:
  // Draws on out (borrowed; null draws nothing). fd is out's file
  // descriptor, used to learn the terminal's width (-1: unknown).
  ProgressArea(internal::io::Writer* out, int fd);
  ~ProgressArea();
  ProgressArea(const ProgressArea&) = delete;
  ProgressArea& operator=(const ProgressArea&) = delete;

  // A new bar, shown below the existing ones. label is the text before the
  // bar; completionWord follows it once the bar is complete.
  std::shared_ptr<Bar> AddBar(std::string label, std::string completionWord, int64_t total, BarStyle style);

  // Draws the final state and stops drawing. Callers finish (complete or
  // abort) every bar first. Safe to call more than once.
  void Wait();

 private:
  void run(std::stop_token stop);
  void drawFrame();

  internal::io::Writer* out_;
  int fd_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::shared_ptr<Bar>> bars_;  // Protected by mu_.
  size_t linesDrawn_ = 0;                   // Protected by mu_.
  bool stopped_ = false;                    // Protected by mu_.
  std::jthread thread_;
};

// The label of a bar for a blob: "Copying <kind> <hex>" with the digest's
// hexadecimal part cut to kProgressLabelDigits characters.
std::string blobBarLabel(std::string_view kind, std::string_view digest);

}  // namespace imgferry::copy
