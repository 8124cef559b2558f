// The contact lists on a stored fixture: kinds, search, filters, sorting,
// paging, totals, the counters sharing one map, and mutual contacts.
#include <gtest/gtest.h>

#include "contacts/contacts_env.h"
#include "models/contacts/contact_queries.h"
#include "orm/db.h"

namespace contacts_test {
namespace {

using Names = std::vector<std::string>;

// Ann has six contacts covering five statuses, and Zed shares one of them. Last names and trust
// levels overlap (two Stones, two with full trust), so a filter that is ignored or joined wrongly
// changes the result.
class ContactQueriesTest : public ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    me = Person(7, "Ann", "Lee", "ann@example.org");
    struct Seed {
      int64_t ktlId;
      const char *first, *last, *email, *status, *trust;
    };
    // bob is the one first name in lower case: sorted by first name it comes last, after Carl and
    // Gus, because upper-case letters sort before lower-case ones. By email, where all are lower
    // case, bob comes first.
    for (const Seed& s : std::vector<Seed>{{11, "bob", "Stone", "bob@example.org", "friend", "full"},
                                           {12, "Carl", "Ash", "carl@example.org", "friend", "partial"},
                                           {13, "Dan", "Stone", "dan@example.org", "invited", ""},
                                           {14, "Eve", "Moss", "eve@example.org", "requested", "full"},
                                           {15, "Fay", "Reed", "fay@example.org", "blocked", ""},
                                           {16, "Gus", "Hill", "gus@example.org", "not-invited", ""}}) {
      auto p = Person(s.ktlId, s.first, s.last, s.email);
      people[s.first] = p;
      Link(me, p, s.status, s.trust);
    }
    Address(12, "carl.work@example.net");
    // Another user's contacts never show.
    auto zed = Person(99, "Zed", "Other", "zed@example.org");
    // bob is stored once and linked to by two owners, so a list that did not filter on the owner
    // would show bob twice.
    Link(zed, people["bob"], "friend", "full");
  }

  std::vector<std::string> List(const std::string& kind, const models::ContactParams& params) {
    std::vector<std::string> out;
    for (const auto& c : models::GetUserContactsByType(me.Id, kind, params)) out.push_back(c.FirstName);
    return out;
  }

  models::KtlUser me;
  std::map<std::string, models::KtlUser> people;
};

TEST_F(ContactQueriesTest, KindListsFilterSortAndPage) {
  struct Case {
    const char* name;
    std::string kind;
    models::ContactParams params;
    Names expected;
  };
  // Without a kind three contacts remain: Carl and bob as friends and Gus as not-invited. Search
  // text is trimmed and matched against the full name, so "bob Sto" finds bob Stone but not Dan
  // Stone. The word desc reverses the order, DESC does not.
  const std::vector<Case> cases = {
      {"friends", "friend", {{"order_by", "first_name"}}, {"Carl", "bob"}},
      {"no kind: all but invited, requested, blocked", "", {{"order_by", "first_name"}}, {"Carl", "Gus", "bob"}},
      {"ignore the kind", "friend", {{"ignore_contact_type", "1"}, {"order_by", "first_name"}},
       {"Carl", "Dan", "Eve", "Fay", "Gus", "bob"}},
      {"blank search is no search", "", {{"q", "   "}, {"order_by", "first_name"}}, {"Carl", "Gus", "bob"}},
      {"search by full name", "", {{"q", " bob Sto "}}, {"bob"}},
      {"search by a second address", "", {{"q", "work@"}}, {"Carl"}},
      {"wildcards stay wildcards", "", {{"q", "%"}, {"order_by", "first_name"}}, {"Carl", "Gus", "bob"}},
      {"search among requests", "requested", {{"q", "moss"}}, {"Eve"}},
      {"one contact by service id", "", {{"ktl_id", "12"}}, {"Carl"}},
      {"by an address exactly", "", {{"email", "carl.work@example.net"}}, {"Carl"}},
      {"no partial address match", "", {{"email", "carl.work"}}, {}},
      {"by primary address", "", {{"primary_email_address", "gus@example.org"}}, {"Gus"}},
      {"descending", "", {{"order_by", "first_name"}, {"order_dir", "desc"}}, {"bob", "Gus", "Carl"}},
      {"DESC ascends", "", {{"order_by", "first_name"}, {"order_dir", "DESC"}}, {"Carl", "Gus", "bob"}},
      {"by name", "", {{"order_by", "name"}, {"order_dir", "desc"}}, {"bob", "Gus", "Carl"}},
      {"by email", "", {{"order_by", "email"}}, {"bob", "Carl", "Gus"}},
      {"by last name", "", {{"order_by", "last_name"}}, {"Carl", "Gus", "bob"}},
      {"paging", "", {{"order_by", "first_name"}, {"limitstart", "1"}, {"limit", "1"}}, {"Gus"}},
      {"a limit that is no number is 0", "", {{"limit", "x"}}, {}},
      {"an offset that is no number is 0", "", {{"order_by", "first_name"}, {"limitstart", "x"}, {"limit", "1"}},
       {"Carl"}},
      {"a negative limit lists nothing (never every row)", "", {{"order_by", "first_name"}, {"limit", "-1"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(List(c.kind, c.params), c.expected);
  }
}

TEST_F(ContactQueriesTest, HostileSortKeysSortNothingAndReachNoQuery) {
  for (const std::string key : {"first_name; DROP TABLE friendship", "id", "ktl_user.id DESC", "(SELECT 1)"}) {
    SCOPED_TRACE(key);
    auto names = List("", {{"order_by", key}});
    // With an unknown key no order is promised, so the names are sorted here before they are
    // compared; what counts is that all three are still listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Names{"Carl", "Gus", "bob"}));
  }
  // This query would fail if the DROP TABLE in the first key had been run.
  EXPECT_FALSE(orm::Query("SELECT COUNT(*) FROM friendship").err);
}

TEST_F(ContactQueriesTest, RowsCarryTheFriendshipAndTheStatusAsZero) {
  auto rows = models::GetUserContactsByType(me.Id, "friend", {{"ktl_id", "11"}});
  ASSERT_EQ(rows.size(), 1u);
  // The checks are made on the JSON form, where id and user_id are local row ids while ktl_id and
  // server_friend_id hold the service's id.
  nlohmann::json j = rows[0];
  EXPECT_EQ(j["id"], people["bob"].Id);
  EXPECT_EQ(j["ktl_id"], 11);
  EXPECT_EQ(j["user_id"], me.Id);
  EXPECT_EQ(j["friend_user_id"], people["bob"].Id);
  EXPECT_EQ(j["server_friend_id"], 11);
  EXPECT_EQ(j["trust_level"], "full");
  EXPECT_EQ(j["friendship_status"], 0);
  EXPECT_TRUE(j["emails"].is_array());
  EXPECT_TRUE(j["social_medias"].is_array());
  EXPECT_FALSE(j.contains("full_name"));
  EXPECT_FALSE(j.contains("active_public_key_id"));
}

TEST_F(ContactQueriesTest, TotalsCountWithoutPaging) {
  struct Case {
    std::string kind;
    models::ContactParams params;
    int64_t expected;
  };
  // A limit of 1 still counts 3. Searching stone counts bob alone, as Dan Stone is invited and so
  // left out without a kind. The primary_email_address filter leaves the total at 3, while email
  // narrows it to Carl.
  for (const auto& c : std::vector<Case>{{"", {{"limit", "1"}}, 3},
                                         {"friend", {}, 2},
                                         {"requested", {}, 1},
                                         {"", {{"q", "stone"}}, 1},
                                         {"", {{"ignore_contact_type", "1"}}, 3},  // not read by the total
                                         {"", {{"primary_email_address", "gus@example.org"}}, 3},
                                         {"", {{"email", "carl.work@example.net"}}, 1}}) {
    EXPECT_EQ(models::GetTotalUserContactsByType(me.Id, c.kind, c.params), c.expected) << c.kind;
  }
}

TEST_F(ContactQueriesTest, CountersShareTheCallersMapInOrder) {
  // The counters write into this map, so each call below sees what the ones before it left, and
  // the order of the calls matters.
  models::ContactParams p = {{"user_id", std::to_string(me.Id)}};
  EXPECT_EQ(models::GetTrustedContactsTotal(p, "full"), 2);  // bob and Eve, whatever the status
  EXPECT_EQ(p.at("trust_level"), "full");
  EXPECT_EQ(models::GetTrustedContactsTotal(p, "partial"), 1);
  // The trust level partial left by the call before must be emptied, or Eve, the one request, who
  // has full trust, would not be counted.
  EXPECT_EQ(models::GetRequestedContactsTotal(me.Id, p), 1);
  EXPECT_EQ(p.at("trust_level"), "");
  EXPECT_EQ(p.at("friendship_status"), "requested");
  // The map now narrows a trust count to requests.
  EXPECT_EQ(models::GetTrustedContactsTotal(p, "full"), 1);

  // The owner condition comes first although trust_level is given first here; the values are
  // returned apart from the SQL text, one for each placeholder.
  auto [conditions, values] = models::getContactsWhere({{"trust_level", "full"}, {"user_id", "3"}});
  EXPECT_EQ(conditions, (std::vector<std::string>{"friendship.user_id = ?", "trust_level = ?"}));
  EXPECT_EQ(values.size(), 2u);
}

TEST_F(ContactQueriesTest, MutualContactsAreFriendsOfBoth) {
  // bob's own rows, as the import writes them: Carl and Gus, Carl a friend of Ann too.
  Link(people["bob"], people["Carl"], "friend");
  Link(people["bob"], people["Dan"], "friend");  // Dan is only invited by Ann
  std::vector<std::string> names;
  // bob's friends are Carl and Dan, Ann's are bob and Carl, so Carl is the one in both.
  for (const auto& m : models::GetMutualContacts(me.Id, people["bob"].Id)) names.push_back(m.FirstName);
  EXPECT_EQ(names, Names{"Carl"});
  // Carl has no friendship rows of his own; bob's row pointing at him does not count in the other
  // direction.
  EXPECT_TRUE(models::GetMutualContacts(me.Id, people["Carl"].Id).empty());
}

}  // namespace
}  // namespace contacts_test
