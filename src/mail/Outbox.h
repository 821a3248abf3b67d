// The outbox: messages whose relay failed for the time being, kept on disk until a later try
// gets them out. One file per message holds its envelope (sender, the recipients still to do,
// attempts so far, the last error, when it was queued and when it is due next) and the message
// as received. Every write goes to a temporary file that is synced and then renamed into
// place, and the folder is synced after it, so a message that Add returned for survives a
// crash or a power cut, and a file is never seen half written. The folder is readable by this
// user only (0700, files 0600). Safe to use from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvo::mail {

using TWallClock = std::chrono::system_clock;

struct TOutboxEntry {
  std::string Id;  // the file's name in the outbox; set by Add
  std::string Sender;
  std::vector<std::string> Recipients;  // still to do
  int Attempts = 0;
  std::string LastError;
  TWallClock::time_point Queued;
  TWallClock::time_point NextAttempt;
};

// Adding the message would take the outbox beyond its size bound.
class EOutboxFull : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TOutbox {
 public:
  // The sub-folder that takes the messages given up.
  static constexpr const char* kFailedFolder = "failed";

  // Creates folder (and its failed sub-folder) when missing and removes temporary files a
  // crash left behind. maxBytes bounds the message files together, the waiting and the given
  // up. Throws std::runtime_error when the folder can't be made.
  TOutbox(std::filesystem::path folder, std::uint64_t maxBytes);

  const std::filesystem::path& Folder() const { return folder_; }

  // Writes a new message with its envelope; on return it is on disk. Sets entry.Id. Throws
  // EOutboxFull beyond the size bound, std::runtime_error when it can't be written.
  void Add(TOutboxEntry& entry, const std::string& data);
  // Rewrites a waiting message with a new envelope; data is its message as read by Data.
  void Update(const TOutboxEntry& entry, const std::string& data);
  // Removes a message that went out.
  void Remove(const std::string& id);
  // Moves a message to the failed folder with its envelope as given.
  void GiveUp(const TOutboxEntry& entry, const std::string& data);
  // Removes the messages given up before `before` (by when their file in the failed folder was
  // written); returns how many went.
  std::size_t PruneFailed(TWallClock::time_point before);

  // The envelopes of the waiting messages, oldest first; files that can't be read as one are
  // moved to the failed folder.
  std::vector<TOutboxEntry> Waiting();
  std::size_t Count();
  // The message of a waiting entry, as received. Throws std::runtime_error when it can't be read.
  std::string Data(const std::string& id);

 private:
  std::uint64_t StoredBytes() const;  // the waiting and the given-up messages' files
  // Writes the file `name` of `dir` atomically and durably.
  void WriteFile(const std::filesystem::path& dir, const std::string& name,
                 const std::string& content) const;

  std::filesystem::path folder_;
  std::uint64_t maxBytes_;
  std::mutex mutex_;  // one writer at a time: the size check and the write go together
  unsigned counter_ = 0;
};

// The file's text for an envelope and a message, and back; exposed for the tests.
std::string FormatOutboxFile(const TOutboxEntry& entry, const std::string& data);
// Throws std::runtime_error when text is not an outbox file. data may be null (envelope only).
TOutboxEntry ParseOutboxFile(const std::string& text, std::string* data);

}  // namespace tarvo::mail
