#include "platform/buffered_file.h"

#include <errno.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/error.h"

namespace vexo::platform {

// The writing thread: takes the pieces in the order they came and writes
// them through the file; the first failure is kept and the rest dropped.
class BufferedWritableFile::Writer {
 public:
  explicit Writer(BufferedWritableFile* file) : file_(file), thread_([this] { Run(); }) {}
  ~Writer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Queues `piece`, waiting while enough are queued; gives back an empty
  // buffer to fill next.
  std::string Push(std::string piece) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return waiting_.size() < kPiecesWaiting || fault_; });
    ThrowFault();
    waiting_.push_back(std::move(piece));
    std::string next = std::move(spare_);
    lock.unlock();
    changed_.notify_all();
    next.clear();
    return next;
  }

  // Waits until every piece is written; throws the failure if one failed.
  void Drain() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return (waiting_.empty() && !busy_) || fault_; });
    ThrowFault();
  }

 private:
  void ThrowFault() {
    if (fault_) std::rethrow_exception(fault_);
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
      if (stop_) return;
      std::string piece = std::move(waiting_.front());
      waiting_.pop_front();
      busy_ = true;
      const bool write = !fault_;
      lock.unlock();
      std::exception_ptr fault;
      if (write) {
        try {
          file_->WriteAll(piece);
        } catch (...) {
          fault = std::current_exception();
        }
      }
      lock.lock();
      if (fault && !fault_) fault_ = fault;
      busy_ = false;
      spare_ = std::move(piece);
      changed_.notify_all();
    }
  }

  BufferedWritableFile* file_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> waiting_;
  std::string spare_;
  bool busy_ = false;
  bool stop_ = false;
  std::exception_ptr fault_;
  std::thread thread_;  // last: it starts once the rest is ready
};

BufferedWritableFile::BufferedWritableFile(std::string path) : path_(std::move(path)) {}

BufferedWritableFile::~BufferedWritableFile() { StopWriting(); }

void BufferedWritableFile::StopWriting() noexcept { writer_.reset(); }

void BufferedWritableFile::Append(std::string_view data) {
  CheckOpen();
  if (!writer_) {
    if (buf_.size() + data.size() > kBufferSize) {
      HandOver();
      if (!writer_ && data.size() > kBufferSize) {
        handed_ += data.size();
        return WriteAll(data);
      }
    }
    if (!writer_) {
      buf_.append(data);
      return;
    }
  }
  // Written behind: the bytes are copied into pieces, which the writing
  // thread takes in turn.
  while (!data.empty()) {
    const size_t room = kPieceSize - std::min(buf_.size(), kPieceSize);
    if (room == 0) {
      HandOver();
      continue;
    }
    const size_t take = std::min(room, data.size());
    buf_.append(data.substr(0, take));
    data.remove_prefix(take);
  }
}

void BufferedWritableFile::HandOver() {
  if (buf_.empty()) return;
  handed_ += buf_.size();
  if (!writer_ && handed_ >= kWriteBehindFrom) {
    try {
      writer_ = std::make_unique<Writer>(this);
    } catch (const std::system_error&) {
      // No thread to be had: the writes stay on this one.
    }
  }
  if (writer_) {
    buf_ = writer_->Push(std::move(buf_));
    buf_.reserve(kPieceSize);
    return;
  }
  std::string pending;
  pending.swap(buf_);
  WriteAll(pending);
}

void BufferedWritableFile::HandOverAll() {
  CheckOpen();
  HandOver();
  if (writer_) writer_->Drain();
}

void BufferedWritableFile::Flush() {
  HandOverAll();
  FlushSystemFile();
}

void BufferedWritableFile::Close() {
  if (!IsOpen()) return;
  try {
    Flush();
  } catch (...) {
    StopWriting();
    CloseSystemFile(/*report=*/false);
    throw;
  }
  StopWriting();
  CloseSystemFile(/*report=*/true);
}

void BufferedWritableFile::CheckOpen() {
  if (!IsOpen()) throw IoError(path_, EBADF, "written after it was closed");
}

}  // namespace vexo::platform
