/*
 * Implements the host end of a plug-in connection: each call registers a Pending under a fresh
 * sequence number, writes its frame under writeMu_, then either waits on its own condition
 * variable or takes the reading turn and delivers responses to other entries until its own is
 * done. mu_ guards pending_, nextSeq_, broken_ and reading_. Any path that removes an entry or
 * stops reading calls PassReadingLocked, so a waiting caller can take over reading. Once a read
 * failure or Close stores broken_, every pending call ends with it and later calls return it at
 * once. Dispense layers a control call on Call and wraps the result in a CallClient.
 */
#include "platform/plugin/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quodra::platform::plugin {

Connection::Connection(int fd, PluginSet plugins) : fd_(fd), plugins_(std::move(plugins)) {}

Connection::~Connection() {
  // Close runs before the descriptor is released, so pending calls end with broken_ first.
  Close();
  ::close(fd_);
}

void Connection::Close() {
  {
    std::lock_guard lock(mu_);
    FailAllLocked(base::Error::New("connection is shut down"));
  }
  // Wakes a caller blocked in reading.
  ::shutdown(fd_, SHUT_RDWR);
}

void Connection::FailAllLocked(const base::Error& err) {
  // Only the first error is kept, so a Close after a lost connection still reports why it was
  // lost.
  if (!broken_) broken_ = err;
  for (auto& [seq, p] : pending_) {
    p->error = broken_;
    p->done = true;
    p->cv.notify_one();
  }
  pending_.clear();
}

void Connection::PassReadingLocked() {
  // Wakes the entry with the lowest sequence number only, because only one caller may read. Its
  // wait predicate sees reading_ false, so it takes the turn.
  if (!pending_.empty()) pending_.begin()->second->cv.notify_one();
}

base::Result<RecordReader> Connection::Call(std::string_view plugin, std::string_view method,
                                            const RecordWriter& args,
                                            std::optional<Clock::time_point> deadline) {
  auto pending = std::make_shared<Pending>();
  std::uint64_t seq;
  {
    std::lock_guard lock(mu_);
    if (broken_) return broken_;
    seq = nextSeq_++;
    // The entry exists before the request is written, so a reply read by another caller right
    // after the write finds it.
    pending_[seq] = pending;
  }
  auto frame = EncodeRequest(seq, plugin, method, args.Finish());
  if (!frame.ok()) {
    std::lock_guard lock(mu_);
    pending_.erase(seq);
    PassReadingLocked();
    return base::Error::Wrapf(frame.error(), "failed to send {}", method);
  }
  {
    std::lock_guard lock(writeMu_);
    if (base::Error err = WriteAll(fd_, *frame)) {
      std::lock_guard l(mu_);
      pending_.erase(seq);
      PassReadingLocked();
      // After Close or a failed read, the stored reason is reported instead of the raw send error
      // that the shut-down socket causes.
      return broken_ ? broken_ : base::Error::Wrap(err, "connection to plugin lost");
    }
  }

  std::unique_lock lock(mu_);
  auto timedOut = [&] {
    // Once the entry is gone, a reply that arrives later finds no entry and is skipped by whoever
    // reads it.
    pending_.erase(seq);
    PassReadingLocked();
    return base::Error::Format("timed out waiting for the plugin to answer {}", method);
  };
  while (!pending->done) {
    if (reading_) {
      // Another caller reads: wait for it to deliver our reply or to pass
      // reading on.
      auto ready = [&] { return pending->done || !reading_; };
      if (!deadline) {
        pending->cv.wait(lock, ready);
      } else if (!pending->cv.wait_until(lock, *deadline, ready)) {
        return timedOut();
      }
      continue;
    }
    reading_ = true;
    // mu_ is released while blocked in the read so other callers can register and write. reading_
    // keeps them from reading at the same time.
    lock.unlock();
    auto msg = ReadMessage(fd_, deadline);
    lock.lock();
    reading_ = false;
    if (!msg.ok()) {
      // "timeout" means no byte of a frame arrived, so the stream is still in step: only this
      // caller gives up and the connection stays usable.
      if (msg.error().message() == "timeout") return timedOut();
      // The host never expects the plug-in to hang up, so even a clean end
      // of the stream is unexpected.
      base::Error why = msg.error().message() == "EOF" ? base::Error::New("unexpected EOF")
                                                        : msg.error();
      FailAllLocked(base::Error::Wrap(why, "connection to plugin lost"));
      // This caller's own entry is still in pending_, so FailAllLocked has set its error.
      break;
    }
    if (msg->type != Message::Type::Response) continue;  // a host serves nothing
    auto it = pending_.find(msg->seq);
    if (it == pending_.end()) continue;  // its caller gave up waiting
    it->second->response = std::move(*msg);
    it->second->done = true;
    it->second->cv.notify_one();
    pending_.erase(it);
  }
  // This caller stops waiting, so it hands the turn on whether it read its reply itself or had it
  // delivered.
  PassReadingLocked();
  if (pending->error) return pending->error;
  // The reference stays valid after unlocking because the local shared_ptr still owns the entry.
  const Message& response = *pending->response;
  lock.unlock();
  if (!response.error.empty()) return base::Error::New(response.error);
  auto record = response.Record();
  if (!record.ok()) return base::Error::Wrapf(record.error(), "failed to decode reply to {}", method);
  return std::move(*record);
}

base::Result<std::any> Connection::Dispense(const std::shared_ptr<Connection>& self,
                                            std::string_view name,
                                            std::optional<Clock::time_point> deadline) {
  auto it = self->plugins_.find(name);
  if (it == self->plugins_.end()) return base::Error::Format("unknown plugin type: {}", name);
  RecordWriter args;
  args.Text("Name", name);
  // The empty plug-in name addresses the control procedures.
  auto reply = self->Call("", kControlDispense, args, deadline);
  if (!reply.ok()) return reply.error();
  // The CallClient holds a shared_ptr to the connection, so the connection lives as long as the
  // object the hook returns.
  return it->second->Client(std::make_shared<CallClient>(self, std::string(name)));
}

void Connection::RequestQuit() {
  std::uint64_t seq;
  {
    std::lock_guard lock(mu_);
    if (broken_) return;
    // The sequence number is used but no entry is registered, so whoever reads the quit reply
    // skips it.
    seq = nextSeq_++;
  }
  auto frame = EncodeRequest(seq, "", kControlQuit, RecordWriter().Finish());
  if (!frame.ok()) return;
  std::lock_guard lock(writeMu_);
  (void)WriteAll(fd_, *frame);
}

}  // namespace quodra::platform::plugin
