// Documents: titled bodies in the blob store, their rows, shares and activity.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tables/documents.hpp"
#include "unit/handler_fixture.hpp"

namespace orvo {
namespace {

using nlohmann::json;

using DocumentHandlers = test::HandlerTest;

TEST_F(DocumentHandlers, CreateReadUpdateDeleteShare) {
  // Changing a document needs the right, its creator included.
  grant(2, "workspace_admin");
  const json created =
      call("document.create", {{"workspace_id", 1}, {"title", " Runbook "}, {"created_by", 4}}, 2);
  const int id = created["id"];
  // The title is stored trimmed.
  EXPECT_EQ(created["title"], "Runbook");
  EXPECT_EQ(created["created_by"], 2) << "the caller, not the parameter";
  EXPECT_EQ(created["storage_path"], "documents/1/" + std::to_string(id) + ".md");
  EXPECT_EQ(created["deleted_at"], nullptr);
  // The stored path is relative to the file root, and a document created without content still
  // gets an empty body file.
  const auto body = files() / created["storage_path"].get<std::string>();
  EXPECT_TRUE(std::filesystem::exists(body));
  EXPECT_EQ(test::read_file(body), "");
  // Two more documents in the same workspace, so that the list below can shrink from three to two
  // while these stay.
  call("document.create", {{"workspace_id", 1}, {"title", "x"}}, 3);
  call("document.create", {{"workspace_id", 1}, {"title", "y"}}, 4);

  // Sending only the content leaves the title alone, and the reply does not echo the content;
  // reading it back takes include_content.
  const json updated = call("document.update", {{"id", id}, {"content", "# Steps"}}, 2);
  EXPECT_EQ(updated["title"], "Runbook");
  EXPECT_FALSE(updated.contains("content"));
  EXPECT_EQ(call("document.get", {{"id", id}, {"include_content", true}})["content"], "# Steps");
  // A body edited on disk into invalid UTF-8 is still served, with replacement characters.
  std::ofstream(body) << "bad \xff";
  // The temporary stream closes at the end of its own statement, so the bytes are on disk before
  // this read. The byte ff comes back as U+FFFD, which is ef bf bd in UTF-8.
  EXPECT_EQ(call("document.get", {{"id", id}, {"include_content", true}})["content"],
            "bad \xef\xbf\xbd");
  // A value that is not a boolean does not switch the content on, and it is not an error either.
  EXPECT_FALSE(call("document.get", {{"id", id}, {"include_content", "yes"}}).contains("content"));
  // An update that names no field succeeds and still leaves an activity row, the one with an empty
  // "changed" list below.
  call("document.update", {{"id", id}}, 2);

  EXPECT_EQ(call("document.list", {{"workspace_id", 1}}).size(), 3u);
  EXPECT_EQ(call("document.delete", {{"id", id}}, 2), (json{{"deleted", true}, {"id", id}}));
  EXPECT_EQ(call("document.list", {{"workspace_id", 1}}).size(), 2u);
  // Deletion only marks the row: the list leaves the document out, but it can still be read by id,
  // and shared as below.
  EXPECT_TRUE(call("document.get", {{"id", id}})["deleted_at"].is_string());
  EXPECT_EQ(error_of("document.get", {{"id", 999}})["code"], -32603);

  call("document.share", {{"document_id", id}, {"user_id", 3}, {"role", "viewer"}}, 2);
  // Without a role the share is made as "editor", which also shows that the earlier "viewer" is
  // overwritten.
  EXPECT_EQ(call("document.share", {{"document_id", id}, {"user_id", 3}}, 2),
            (json{{"document_id", id}, {"role", "editor"}, {"user_id", 3}}));
  {
    auto conn = state_.db->lock();
    const auto shares = store::documents::collaborators(*conn, id);
    ASSERT_EQ(shares.size(), 1u) << "the second share replaces the first";
    EXPECT_EQ(store::record_json(shares[0]),
              (json{{"document_id", id}, {"role", "editor"}, {"user_id", 3}}));
  }
  // The audit trail is only ever appended to; its rows are all there is to read.
  EXPECT_EQ(
      rows("SELECT action, data FROM activity_log WHERE action = 'document.update' ORDER BY id"),
      json::parse(R"([["document.update","{\"changed\":[\"content\"],\"id\":)" +
                  std::to_string(id) + R"(}"],["document.update","{\"changed\":[],\"id\":)" +
                  std::to_string(id) + R"(}"]])"));
}

// Caller 2 has been granted nothing here. Belonging to workspace 1 is enough to create a document
// there, but updating it needs a separate right, even for its creator. Roles are matched exactly,
// so "Editor" with a capital is refused.
TEST_F(DocumentHandlers, MembershipAndRights) {
  constexpr std::uint64_t kBob = 2;
  EXPECT_EQ(error_of("document.create", {{"workspace_id", 3}, {"title", "t"}}, kBob),
            (json{{"code", -32002}, {"message", "Not a member of workspace 3"}}));
  const json created =
      call("document.create", {{"workspace_id", 1}, {"title", "t"}, {"content", "body"}}, kBob);
  EXPECT_EQ(error_of("document.update", {{"id", created["id"]}, {"title", "u"}}, kBob)["message"],
            "caller '2' lacks permission for 'document.update'");
  EXPECT_EQ(error_of("document.share",
                     {{"document_id", created["id"]}, {"user_id", 3}, {"role", "Editor"}},
                     kBob)["message"],
            "field `role`: must be \"viewer\" or \"editor\", got \"Editor\"");
}

TEST_F(DocumentHandlers, FailedBodyWriteLeavesNoDocument) {
  // A file where the workspace's directory should be makes the body write fail.
  std::filesystem::create_directories(files() / "documents");
  { std::ofstream blocker(files() / "documents" / "1"); }
  // The body would go to documents/1/<id>.md, which cannot be created while documents/1 is an
  // ordinary file. The caller gets JSON-RPC's internal error code, and no record may stay behind
  // that points at a body never written.
  EXPECT_EQ(error_of("document.create", {{"workspace_id", 1}, {"title", "t"}})["code"], -32603);
  EXPECT_EQ(store::documents::all(*state_.db->lock()), json::array());
}

}  // namespace
}  // namespace orvo
