/*
 * Checks how attachments are named, described in headers, guarded and fetched. The first three
 * tests are tables of input and expected result for pure functions: file names, media types and
 * the download header. The remaining ones open a new database in a temporary directory for each
 * test, plant rows with SQL and run the access rule or the batch fetch over them. Their helpers
 * take a connection for one call and give it back on return, and failures arrive as RpcError,
 * whose text or kind is compared.
 */
#include "domain/attachments.hpp"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "e2e/support/server_process.hpp"
#include "http/attachment_download.hpp"

namespace orvo {
namespace {

using nlohmann::json;

// 18446744073709551615 does not fit SQLite's signed 64-bit integers, so no row can have it as its
// id, yet a JSON record can still carry it.
constexpr auto kMaxId = std::numeric_limits<std::uint64_t>::max();

TEST(AttachmentFilename, SanitisingMakesOneHarmlessPathComponent) {
  // Each ".." and each separator becomes one underscore, so "../../etc/passwd" starts with four.
  // Pairs of dots are replaced before a leading dot is dropped: "..." turns into "_." and keeps
  // its last dot, while ".hidden" loses its only one. The control-character literal is split
  // because a hex escape would otherwise swallow the letter b that follows it.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"report.pdf", "report.pdf"},
      {"r\xc3\xa9sum\xc3\xa9 (1).pdf", "r\xc3\xa9sum\xc3\xa9 (1).pdf"},
      {"../../etc/passwd", "____etc_passwd"},
      {"...", "_."},
      {"....", "__"},
      {".hidden", "hidden"},
      {"a..b", "a_b"},
      {".", ""},
      {"", ""},
      {"a/b\\c", "a_b_c"},
      {"a\x01"
       "b\x7f"
       "c\td\n",
       "a_b_c_d_"},
      {"x\xe2\x81\x84y\xe2\x88\x95z\xef\xbc\x8fw", "x_y_z_w"},  // U+2044, U+2215, U+FF0F
      {"%2Fetc%2fpasswd%5C%5c", "_etc_passwd__"},
      {"%2E%2E%2Fx", "__x"},
      {"%2e%2e.txt", "_.txt"},
      {"%2e%2E", "%2e%2E"},  // mixed case stays
      {"..%2e%2e", "__"},
      {".%2e%2e", "_"},
  };
  for (const auto& [name, sanitised] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sanitize_attachment_filename(name), sanitised);
  }
}

TEST(AttachmentHeaders, MediaTypesFollowTheHttpGrammar) {
  // Empty parameters are accepted, both after a trailing semicolon and between two of them, and a
  // quoted value may hold spaces and an escaped quote.
  for (const std::string valid :
       {"image/png", "application/vnd.api+json", "text/plain; charset=utf-8",
        "text/plain;charset=\"a b\\\"c\"", "multipart/form-data ; boundary=x;", "text/plain;",
        "text/plain; ; a=b"}) {
    EXPECT_TRUE(is_valid_media_type(valid)) << valid;
  }
  // Spaces at either end, a parameter without a value and non-ASCII bytes are refused, the last
  // even inside quotes. The line break matters most: written into a response, it would end the
  // header and begin another.
  for (const std::string invalid :
       {"", "image", "image/", "/png", "a/b/c", "image/png ", " image/png", "image png",
        "text/html\r\nSet-Cookie: a=b", "text/plain; charset",
        "text/plain; charset=", "text/plain; charset=\"open", "text/plain; a=\"\xc3\xa9\"",
        "t\xc3\xa9xt/plain", "text/plain; a=b c"}) {
    EXPECT_FALSE(is_valid_media_type(invalid)) << invalid;
  }
}

TEST(AttachmentHeaders, ContentDispositionCarriesAnAsciiFallbackAndTheExactName) {
  // The fallback puts one underscore for a whole character, so the two bytes of é give one, but
  // each byte that is not valid UTF-8 gives its own. The second form percent-encodes byte by byte,
  // é as %C3%A9, and so loses nothing. Characters such as ; and * stay as they are in the quoted
  // form and are encoded in the other.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"attachment", "report.pdf",
       R"(attachment; filename="report.pdf"; filename*=UTF-8''report.pdf)"},
      {"inline", "a \"q\" b\\c.png",
       R"(inline; filename="a _q_ b_c.png"; filename*=UTF-8''a%20%22q%22%20b%5Cc.png)"},
      {"attachment", "r\xc3\xa9sum\xc3\xa9.pdf",
       R"(attachment; filename="r_sum_.pdf"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf)"},
      {"attachment", "x\r\ny\x7f", R"(attachment; filename="x__y_"; filename*=UTF-8''x%0D%0Ay%7F)"},
      {"attachment", "\xf0\x9f\x98\x80;=%'*.txt",
       R"(attachment; filename="_;=%'*.txt"; filename*=UTF-8''%F0%9F%98%80%3B%3D%25%27%2A.txt)"},
      {"attachment", "\xff\xc3", R"(attachment; filename="__"; filename*=UTF-8''%FF%C3)"},
  };
  for (const auto& [type, name, header] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(content_disposition(type, name), header);
  }
}

// A database with attachments in every state the access rule distinguishes. Development mode
// is never switched on in this process. Most are rows no store writes (a record that disagrees
// with its column, a message without a channel, text that does not parse), so SQL plants them.
class AttachmentRows : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::open(dir_.path() / "collab.db");
    auto conn = db_->lock();
    // Message 11 has channel 5 in its column but not in its record, and message 12 points to a
    // channel without a row. Attachment 7 names message 1 in its column and another in its record;
    // the error expected for it shows that the record decides.
    conn->exec(R"sql(
      INSERT INTO channels (id, workspace_id, data) VALUES (5, 1, '{}');
      INSERT INTO messages (id, channel_id, user_id, data) VALUES
        (10, 5, 7, '{"channel_id":5,"id":10}'), (11, 5, 7, '{"id":11}'),
        (12, 6, 7, '{"channel_id":6,"id":12}');
      INSERT INTO channel_members (channel_id, user_id, data) VALUES (5, 7, '{}'), (6, 7, '{}');
      INSERT INTO attachments (id, message_id, data) VALUES
        (1, NULL, '{"id":1,"message_id":null,"uploaded_by":7}'),
        (2, NULL, '{"id":2,"message_id":null,"uploaded_by":null}'),
        (3, 10, '{"id":3,"message_id":10,"uploaded_by":7}'),
        (4, 99, '{"id":4,"message_id":99}'),
        (5, 11, '{"id":5,"message_id":11}'),
        (6, NULL, 'not json'),
        (7, 1, '{"id":7,"message_id":18446744073709551615}'),
        (8, 12, '{"id":8,"message_id":12}');
    )sql");
  }

  // "" when access is granted, else the error's text form.
  std::string access(std::optional<std::uint64_t> caller, std::uint64_t id) {
    auto conn = db_->lock();
    try {
      check_attachment_access(*conn, Caller{caller}, id);
    } catch (const RpcError& e) {
      return e.text();
    }
    return "";
  }

  // Declared before the database, so it is destroyed after it and the database closes while the
  // directory object still exists.
  test::TempDir dir_;
  std::unique_ptr<db::Db> db_;
};

TEST_F(AttachmentRows, AccessRuleCoversPendingClaimedAndBrokenRows) {
  struct Case {
    std::optional<std::uint64_t> caller;
    std::uint64_t id;
    std::string outcome;  // a prefix of the error text
  };
  // Authentication comes first: without a caller, the missing id 404 answers the same as an
  // existing one. A pending upload is open to its uploader, or to user 8 when the uploader is
  // null, as in row 2. Once a message claims it, channel membership decides instead.
  const std::vector<Case> cases{
      {std::nullopt, 1, "Unauthenticated"},
      {std::nullopt, 404, "Unauthenticated"},
      {7, 1, ""},
      {8, 1, "Permission denied: Attachment 1 is a pending upload owned by another user"},
      {8, 2, ""},
      {7, 3, ""},
      {8, 3, "Permission denied: Not a member of attachment 3's channel"},
      {kMaxId, 3, "Permission denied: Not a member of attachment 3's channel"},
      // Channel 6 is gone; its membership rows are not.
      {7, 8, "Permission denied: Not a member of attachment 8's channel"},
      {7, 404, "Not found: Attachment 404 not found"},
      {7, kMaxId, "Not found: Attachment 18446744073709551615 not found"},
      {7, 4, "Internal: attachment 4 references missing message 99"},
      {7, 5, "Internal: message 11 missing channel_id in data blob"},
      {7, 6, "Internal: stored record is not valid JSON"},
      {7, 7, "Internal: attachment 7 references missing message 18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "caller " << c.caller.value_or(0) << " id " << c.id);
    const std::string outcome = access(c.caller, c.id);
    // Every string starts with the empty prefix, so without this branch an unexpected error would
    // pass as granted access.
    if (c.outcome.empty()) {
      EXPECT_EQ(outcome, "");
    } else {
      EXPECT_THAT(outcome, ::testing::StartsWith(c.outcome));
    }
  }
}

class AttachmentBatch : public ::testing::Test {
 protected:
  void SetUp() override { db_ = db::open(dir_.path() / "collab.db"); }

  // A claimed row as given: its record need not match its column, or parse.
  void insert(std::int64_t message_id, const std::string& data, const std::string& created_at) {
    // The id is left to SQLite, so later rows get higher ids; the order expected for rows of the
    // same second relies on that.
    auto conn = db_->lock();
    conn->prepare("INSERT INTO attachments (message_id, data, created_at) VALUES (?1, ?2, ?3)")
        .bind(1, message_id)
        .bind(2, data)
        .bind(3, created_at)
        .run();
  }

  // The result is an object keyed by message id in decimal text, each value an array of records.
  json fetch(const std::vector<std::uint64_t>& ids) {
    auto conn = db_->lock();
    return fetch_attachments_for_messages(*conn, ids);
  }

  test::TempDir dir_;
  std::unique_ptr<db::Db> db_;
};

TEST_F(AttachmentBatch, LongListsGiveWhatOneQueryWould) {
  // One attachment for each of 1300 messages: more ids than one statement takes.
  {
    // Closed in its own block, because `insert` takes a connection itself.
    auto conn = db_->lock();
    conn->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1300) "
        "INSERT INTO attachments (message_id, data, created_at) "
        "SELECT i, json_object('message_id', i, 'n', i), '2024-01-01 00:00:00' FROM n");
  }
  // Message 700 gets more, out of time order, two of them in the same second.
  insert(700, R"({"message_id":700,"n":"late"})", "2024-03-01 00:00:00");
  insert(700, R"({"message_id":700,"n":"early"})", "2023-01-01 00:00:00");
  insert(700, R"({"message_id":700,"n":"tie"})", "2024-01-01 00:00:00");
  // Rows that are skipped: unparsable, and a record without an integer message_id.
  insert(700, "{broken", "2024-01-01 00:00:00");
  insert(700, R"({"message_id":"700","n":"text id"})", "2024-01-01 00:00:00");
  // An integer, yet no possible message id. If it were grouped under a key of its own, the size
  // check below would count one too many.
  insert(700, R"({"message_id":-700,"n":"negative id"})", "2024-01-01 00:00:00");
  // A record's own message id counts, whatever its column says.
  insert(700, R"({"message_id":18446744073709551615,"n":"huge id"})", "2024-01-01 00:00:00");

  std::vector<std::uint64_t> ids;
  // Ids run downwards, so the result cannot depend on their being sorted. The unsigned counter
  // stops at 0 before it could wrap.
  for (std::uint64_t i = 1300; i >= 1; --i) ids.push_back(i);
  // The two mentions of 700 lie 700 places apart, so they may fall into different statements; its
  // records must still appear once.
  ids.push_back(700);     // repeated
  ids.push_back(5000);    // no attachments
  ids.push_back(kMaxId);  // names no row
  const json all = fetch(ids);

  // One key for each of the 1300 messages and one for the huge id, whose row was planted under
  // message 700. Id 5000 adds no key, not even an empty array.
  EXPECT_EQ(all.size(), 1301u);
  EXPECT_EQ(all["18446744073709551615"],
            json::parse(R"([{"message_id":18446744073709551615,"n":"huge id"}])"));
  EXPECT_EQ(all["1"], json::parse(R"([{"message_id":1,"n":1}])"));
  EXPECT_EQ(all["1300"], json::parse(R"([{"message_id":1300,"n":1300}])"));
  EXPECT_FALSE(all.contains("5000"));
  json order = json::array();
  for (const auto& record : all["700"]) order.push_back(record["n"]);
  // Sorted by creation time, then by insertion: 700 and "tie" share a second, and 700 was inserted
  // first.
  EXPECT_EQ(order, json::parse(R"(["early", 700, "tie", "late"])"));
  EXPECT_EQ(fetch({700})["700"], all["700"]);
  EXPECT_EQ(fetch({}), json::object());
}

TEST_F(AttachmentBatch, DataThatIsNotTextFailsTheWholeCall) {
  insert(1, R"({"message_id":1})", "2024-01-01 00:00:00");
  {
    auto conn = db_->lock();
    // The X'' literal stores a blob, which SQLite keeps as a blob even in a text column.
    conn->exec("INSERT INTO attachments (message_id, data) VALUES (2, X'7B7D')");
  }
  // Message 1 alone succeeds, since the blob row belongs to message 2.
  EXPECT_EQ(fetch({1}).size(), 1u);
  try {
    // Text that does not parse is skipped, but a blob ends the call, and the good record of
    // message 1 is not returned either.
    fetch({1, 2});
    ADD_FAILURE() << "no failure";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.kind(), RpcError::Kind::Internal);
    EXPECT_THAT(e.text(), ::testing::HasSubstr("blob"));
  }
}

}  // namespace
}  // namespace orvo
