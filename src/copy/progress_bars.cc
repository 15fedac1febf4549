/*
 * Turns byte counters that transfer threads update into lines of text and redraws them in place.
 * The area's thread wakes about every 150 ms in run() and calls drawFrame(), which asks each bar
 * for its line and sends the frame as one write. Locks are taken in one order, the area's mutex
 * and then a bar's; a bar never calls back into the area. Wait() joins the thread before drawing
 * the last frame, so the thread can't draw over it.
 */
#include "copy/progress_bars.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "internal/gofmt/gofmt.h"

namespace imgferry::copy {

namespace {

using Clock = std::chrono::steady_clock;
using internal::gofmt::Sprintf;

// How often the area is redrawn.
constexpr auto kRedrawInterval = std::chrono::milliseconds(150);
// The speed is averaged over this many redraw intervals.
constexpr size_t kSpeedSamples = 30;

// Render pads each frame to four columns with 4 - f.size(), which would wrap around for a longer
// frame.
constexpr std::array<std::string_view, 5> kSpinnerFrames = {".", "..", "...", "....", ""};

// The brackets leave 38 of the 40 columns. 1024 of 2048 bytes gives done = 19: 19 '=', one '>' and
// 18 '-'. Clamping keeps a count above the total or below zero inside the bar; a total of 0 puts
// the arrow at the start.
std::string filler(int64_t current, int64_t total) {
  constexpr int inner = kProgressBarWidth - 2;
  int done = 0;
  if (total > 0) done = static_cast<int>(std::clamp<double>(double(current) / double(total), 0, 1) * inner);
  std::string s = "[";
  // A full bar has no room for the arrow: with done == inner the number of dashes below would be
  // -1.
  if (done >= inner) {
    s.append(inner, '=');
  } else {
    s.append(done, '=');
    s.push_back('>');
    s.append(inner - done - 1, '-');
  }
  s.push_back(']');
  return s;
}

// Returns 0 when the width can't be learned, and drawFrame then leaves lines uncut.
int terminalColumns(int fd) {
  if (fd < 0) return 0;
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace

std::string formatBinarySize(double bytes, bool withSpace) {
  static constexpr std::array<std::string_view, 7> units = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  size_t unit = 0;
  double v = bytes < 0 ? 0 : bytes;
  // 1536 * 1024 is divided twice and becomes 1.5 MiB. The second condition stops at the last unit,
  // however large the value.
  while (v >= 1024 && unit + 1 < units.size()) {
    v /= 1024;
    unit++;
  }
  return Sprintf("%.1f", v) + (withSpace ? " " : "") + std::string(units[unit]);
}

std::string blobBarLabel(std::string_view kind, std::string_view digest) {
  std::string_view hex = digest;
  if (auto colon = hex.find(':'); colon != std::string_view::npos) hex = hex.substr(colon + 1);
  if (hex.size() > kProgressLabelDigits) hex = hex.substr(0, kProgressLabelDigits);
  return Sprintf("Copying %s %s", kind, hex);
}

Bar::Bar(std::string label, std::string completionWord, int64_t total, BarStyle style)
    : label_(std::move(label)),
      completionWord_(std::move(completionWord)),
      style_(style),
      total_(total),
      started_(Clock::now()) {}

void Bar::IncrBy(int64_t n) {
  std::lock_guard lock(mu_);
  current_ += n;
}

void Bar::SetCurrent(int64_t v) {
  std::lock_guard lock(mu_);
  current_ = v;
}

void Bar::SetRefill(int64_t v) {
  std::lock_guard lock(mu_);
  refill_ = v;
}

void Bar::SetTotal(int64_t total, bool complete) {
  std::lock_guard lock(mu_);
  total_ = total;
  // Passing complete as false doesn't reopen a completed bar.
  if (complete) completed_ = true;
}

int64_t Bar::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

int64_t Bar::Total() const {
  std::lock_guard lock(mu_);
  return total_;
}

bool Bar::Completed() const {
  std::lock_guard lock(mu_);
  return completed_;
}

void Bar::Abort(bool drop) {
  std::lock_guard lock(mu_);
  if (completed_) return;
  aborted_ = true;
  if (drop) dropped_ = true;
}

bool Bar::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

bool Bar::Finished() const {
  std::lock_guard lock(mu_);
  return completed_ || aborted_;
}

// Render calls this with mu_ held. Taking the lock again here would deadlock, as std::mutex is not
// recursive.
std::string Bar::rightText(double speed, bool completed) const {
  std::string speedText = completed ? std::string() : formatBinarySize(speed, true) + "/s";
  switch (style_) {
    case BarStyle::Spinner:
      return speedText;
    case BarStyle::Partial: {
      std::string s = formatBinarySize(double(current_), false) + " / " + formatBinarySize(double(total_), false);
      // With a total of 0 the percentage would divide by zero, so only the size is shown.
      if (total_ == 0) return s + " (skipped: " + formatBinarySize(double(refill_), false) + ")";
      return s + " (skipped: " + formatBinarySize(double(refill_), false) + " = " +
             Sprintf("%.2f", double(refill_) * 100 / double(total_)) + "%)";
    }
    case BarStyle::Normal: {
      std::string s;
      if (!completed)
        s = formatBinarySize(double(current_), false) + " / " + formatBinarySize(double(total_), false) + " ";
      s += "|";
      if (!speedText.empty()) s += " " + speedText;
      return s;
    }
  }
  return std::string();
}

std::string Bar::Render(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Up to 31 samples are kept, so at the usual redraw rate the speed covers about the last 4.5
  // seconds. A first call has one sample and reports 0.
  samples_.emplace_back(now, current_);
  while (samples_.size() > kSpeedSamples + 1) samples_.pop_front();
  double speed = 0;
  if (samples_.size() >= 2) {
    double secs = std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
    if (secs > 0) speed = double(samples_.back().second - samples_.front().second) / secs;
  }
  std::string line;
  if (completed_) {
    line = label_ + " " + completionWord_;
  } else if (style_ == BarStyle::Spinner) {
    std::string_view f = kSpinnerFrames[frame_++ % kSpinnerFrames.size()];
    line = std::string(f) + std::string(4 - f.size(), ' ') + " " + label_;
  } else {
    line = label_ + " " + filler(current_, total_);
  }
  std::string right = rightText(speed, completed_);
  if (!right.empty()) line += " " + right;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

ProgressArea::ProgressArea(internal::io::Writer* out, int fd) : out_(out), fd_(fd) {
  // Started in the body, once the mutex and the other members that run() uses exist.
  if (out_ != nullptr) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ProgressArea::~ProgressArea() { Wait(); }

std::shared_ptr<Bar> ProgressArea::AddBar(std::string label, std::string completionWord, int64_t total,
                                          BarStyle style) {
  auto bar = std::make_shared<Bar>(std::move(label), std::move(completionWord), total, style);
  // Without an output the bar still counts, but the caller is its only owner.
  if (out_ != nullptr) {
    std::lock_guard lock(mu_);
    bars_.push_back(bar);
  }
  return bar;
}

void ProgressArea::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // The predicate is always false, so this sleeps for the whole interval unless a stop request
    // ends it early.
    cv_.wait_for(lock, stop, kRedrawInterval, [] { return false; });
    if (stop.stop_requested()) break;
    // drawFrame locks mu_ itself, so it must be released first.
    lock.unlock();
    drawFrame();
    lock.lock();
  }
}

void ProgressArea::drawFrame() {
  std::lock_guard lock(mu_);
  if (out_ == nullptr) return;
  std::erase_if(bars_, [](const std::shared_ptr<Bar>& b) { return b->Dropped(); });
  int cols = terminalColumns(fd_);
  auto now = Clock::now();
  std::string frame;
  // Moves up to the first line of the previous frame. Skipped at 0, which terminals treat as 1.
  if (linesDrawn_ > 0) frame += Sprintf("\x1b[%dA", linesDrawn_);
  for (const auto& bar : bars_) {
    std::string line = bar->Render(now);
    // A line wider than the terminal would wrap and break the redraw.
    if (cols > 1 && line.size() >= size_t(cols)) line.resize(cols - 1);
    frame += "\r\x1b[K" + line + "\n";
  }
  // Clears what is left below: after a frame of three bars shrinks to two, the old third line goes
  // here.
  frame += "\x1b[J";
  linesDrawn_ = bars_.size();
  // Drawing is best effort: a terminal that went away must not fail a copy.
  (void)out_->Write(internal::io::AsBytes(frame));
}

void ProgressArea::Wait() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // mu_ is not held while joining, because run() has to reacquire it before it can leave its wait.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  drawFrame();
}

}  // namespace imgferry::copy
