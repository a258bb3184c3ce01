// The download route refuses a deleted channel's files to everyone, as it does to an outsider of
// a live channel.

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "server_process.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;

// Proxy mode over a file written by a development start: Alice (1) and Bob (2) hold a private
// channel with a message that has a file. Carol (3) was never inside; Dave (4) manages the
// workspace's channels and deletes it.
class DeletedChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      ServerProcess first(dev_with_fixtures(), &dir_);
      const auto dev = [&](const std::string& method, json params) {
        params["caller_id"] = 1;
        return result(first.call(method, params));
      };
      channel_ = dev("channel.create",
                     {{"workspace_id", 1}, {"name", "secret"}, {"is_private", true}})["id"];
      dev("channel.member.add", {{"channel_id", channel_}, {"user_id", 2}});
      attachment_ =
          dev("attachment.upload", {{"filename", "plan.txt"}, {"data", "cGxhbg=="}})["id"];
      dev("message.send",
          {{"channel_id", channel_}, {"content", "psst plan"}, {"attachment_ids", {attachment_}}});
    }
    server_ = std::make_unique<ServerProcess>(proxy_mode(), &dir_);
    grant_right(*server_, 50, 4, "channel_manage", {1});
  }
  void delete_channel() {
    ASSERT_EQ(result(call("dave", "channel.delete", {{"id", channel_}})),
              (json{{"deleted", true}}));
  }
  json call(const std::string& who, const std::string& method, const json& params) {
    return server_->call(method, params, {{"X-Orvo-User", who + "@orvo.test"}});
  }
  int download(const std::string& who) {
    auto http = server_->client();
    return http
        .request("GET", "/api/attachment/" + std::to_string(attachment_),
                 {{"X-Orvo-User", who + "@orvo.test"}})
        .status;
  }
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::uint64_t channel_ = 0;
  std::uint64_t attachment_ = 0;
};

TEST_F(DeletedChannel, ItsFilesAreRefusedToEveryDownload) {
  ASSERT_EQ(download("alice"), 200);
  ASSERT_EQ(download("carol"), 403);
  delete_channel();
  for (const std::string who : {"alice", "bob", "carol", "dave"}) {
    EXPECT_EQ(download(who), 403) << who;
  }
}

}  // namespace
}  // namespace orvo::test
