/*
 * Replaces the message store's global ports with fakes that note their arguments under a mutex and
 * return small fixed-shape answers. The constructor saves the ports in force and installs its own,
 * and the destructor puts the saved ones back. Tests run store code in between and read the notes
 * through accessors that return copies.
 */
#include "support/mail/recording_ports.h"

#include "models/store/conversation_list.h"
#include "models/mail/folder.h"
#include "models/store/ktl_email_data.h"
#include "support/mail/standins.h"

namespace kestrelle_test::mail {

// The old ports are read in the initializer list, before SetStorePorts replaces them. The lambdas
// capture `this`, so the object must outlive every call made through them.
RecordingPorts::RecordingPorts() : previous_(models::GetStorePorts()) {
  models::StorePorts p;
  p.BroadcastEmailStatusNotification = [this](const models::KtlEmail& e, const models::KtlEmailData& d) {
    std::lock_guard<std::mutex> lock(mu_);
    emailEvents_.push_back({e.Identifier, e.IsRead, e.IsFlagged, d.IsEncrypted()});
  };
  p.BroadcastEmailConversationStatusNotification = [this](int64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    conversationEvents_.push_back(id);
  };
  p.FormatKtlEmail = [this](const models::KtlEmail& e, const models::EmailFolder& f) -> ktl::Result<nlohmann::json> {
    std::lock_guard<std::mutex> lock(mu_);
    formattedEmails_.push_back(e.Identifier);
    // Just enough JSON for a test to recognise which row was formatted, and in which folder.
    return nlohmann::json{{"identifier", e.Identifier}, {"folder", f.Id}};
  };
  p.FormatKtlEmailConversation = [this](const models::KtlEmailConversationListItem& item, const models::EmailFolder& f,
                                        uint32_t count) -> ktl::Result<nlohmann::json> {
    std::lock_guard<std::mutex> lock(mu_);
    formattedConversations_.push_back({item.ConversationDbId, item.Identifier, f.Id, count});
    return nlohmann::json{{"conversation", item.ConversationIdentifier}, {"identifier", item.Identifier}};
  };
  // Notes the request and returns an empty Error; nothing is deleted here.
  p.DeleteSingleKtlEmail = [this](const models::KtlEmail& e, const std::string& dir, bool publish) -> ktl::Error {
    std::lock_guard<std::mutex> lock(mu_);
    deletions_.push_back({e.Identifier, dir, publish});
    return {};
  };
  p.DecodeMailHeader = DecodeMailHeader;
  p.ExtractEmailTimeSent = ExtractEmailTimeSent;
  p.ParseImapEmailAddress = ParseImapEmailAddress;
  models::SetStorePorts(std::move(p));
}

// Nested recorders must end in reverse order of creation, or an older set of ports would replace
// the one still wanted.
RecordingPorts::~RecordingPorts() { models::SetStorePorts(previous_); }

// Returns a copy made under the lock, so a test can walk it while other threads go on recording.
std::vector<RecordingPorts::EmailEvent> RecordingPorts::EmailEvents() const {
  std::lock_guard<std::mutex> lock(mu_);
  return emailEvents_;
}
std::vector<int64_t> RecordingPorts::ConversationEvents() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conversationEvents_;
}
std::vector<RecordingPorts::Deleted> RecordingPorts::Deletions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return deletions_;
}
std::vector<std::string> RecordingPorts::FormattedEmails() const {
  std::lock_guard<std::mutex> lock(mu_);
  return formattedEmails_;
}
std::vector<RecordingPorts::FormattedConversation> RecordingPorts::FormattedConversations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return formattedConversations_;
}
// One lock covers all the lists, so no event lands between two of the clears. The fakes stay
// installed.
void RecordingPorts::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  emailEvents_.clear();
  conversationEvents_.clear();
  deletions_.clear();
  formattedEmails_.clear();
  formattedConversations_.clear();
}

}  // namespace kestrelle_test::mail
