/*
 * Fans each App event out to every subscribed EventStream: emitEvent builds one SSE frame and
 * pushes a copy into each stream's own queue under the hub's lock, and a reader thread drains its
 * stream with next(). Closing the hub closes and forgets every stream, and a subscribe after that
 * returns a stream that is already closed, so a late reader gets kClosed instead of waiting for
 * events that will never come.
 */
#include "app/shell/event_hub.h"

#include <thread>

#include "common/log.h"
#include "common/process.h"

namespace velmoriad::app {

EventStream::Next EventStream::next(std::string& frame, std::chrono::milliseconds wait) {
  std::unique_lock lock(m_);
  // The predicate absorbs spurious wakeups; a timeout with an empty, open queue falls through to
  // kIdle.
  cv_.wait_for(lock, wait, [this] { return !frames_.empty() || closed_; });
  if (!frames_.empty()) {
    frame = std::move(frames_.front());
    frames_.pop_front();
    return Next::kFrame;
  }
  return closed_ ? Next::kClosed : Next::kIdle;
}

void EventStream::push(const std::string& frame) {
  {
    std::lock_guard lock(m_);
    frames_.push_back(frame);
  }
  cv_.notify_all();
}

void EventStream::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::string EventHub::frame(const std::string& name, const nlohmann::json& data) {
  // dump() never writes a line end, so the data fits on one "data:" line.
  return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

void EventHub::emitEvent(const std::string& name, const nlohmann::json& data) {
  // The frame is built before the hub's lock is taken, so the mutex is held only for the pushes.
  std::string text = frame(name, data);
  std::lock_guard lock(m_);
  for (const auto& stream : streams_) stream->push(text);
}

void EventHub::openBrowser(const std::string& url) {
  // The detached thread keeps the caller from waiting on xdg-open; the url is captured by value
  // because the thread may outlive the caller's string.
  std::thread([url] {
    auto outcome = runProcess({"xdg-open", url});
    if (outcome.error) log::line("[WARN] No se pudo abrir el navegador: " + *outcome.error);
  }).detach();
}

std::shared_ptr<EventStream> EventHub::subscribe() {
  auto stream = std::make_shared<EventStream>();
  std::lock_guard lock(m_);
  if (closed_) {
    stream->close();
  } else {
    streams_.insert(stream);
  }
  return stream;
}

void EventHub::unsubscribe(const std::shared_ptr<EventStream>& stream) {
  std::lock_guard lock(m_);
  streams_.erase(stream);
}

void EventHub::close() {
  std::lock_guard lock(m_);
  closed_ = true;
  for (const auto& stream : streams_) stream->close();
  streams_.clear();
}

}  // namespace velmoriad::app
