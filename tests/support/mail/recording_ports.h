#pragma once
// Recording fakes of the message store's ports, with the GMime stand-ins for
// the header readers. Installed while the object lives, the previous ports
// restored after; every call is recorded (thread-safe).
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "models/store/ktl_email.h"
#include "models/store/store_ports.h"

namespace kestrelle_test::mail {

class RecordingPorts {
 public:
  RecordingPorts();
  ~RecordingPorts();
  RecordingPorts(const RecordingPorts&) = delete;
  RecordingPorts& operator=(const RecordingPorts&) = delete;

  struct EmailEvent {
    std::string identifier;
    int isRead = 0;
    int isFlagged = 0;
    bool isLocked = false;
  };
  struct Deleted {
    std::string identifier;
    std::string emailDir;
    bool publish = false;
  };

  std::vector<EmailEvent> EmailEvents() const;
  std::vector<int64_t> ConversationEvents() const;
  std::vector<Deleted> Deletions() const;
  // The rows the formatters were given: message identifiers, and conversation
  // row ids with the message identifier and the folder count.
  std::vector<std::string> FormattedEmails() const;
  struct FormattedConversation {
    int64_t conversation = 0;
    std::string message;
    int64_t folderId = 0;
    uint32_t folderCount = 0;
  };
  std::vector<FormattedConversation> FormattedConversations() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  models::StorePorts previous_;
  std::vector<EmailEvent> emailEvents_;
  std::vector<int64_t> conversationEvents_;
  std::vector<Deleted> deletions_;
  std::vector<std::string> formattedEmails_;
  std::vector<FormattedConversation> formattedConversations_;
};

}  // namespace kestrelle_test::mail
