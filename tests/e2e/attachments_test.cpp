// Attachments end to end: what only development mode or the server's log shows of uploads, the
// access rule as the download route applies it, the download's headers and revalidation, how
// the download route finds its caller on each listener and in each mode, and the blob store at
// start-up.

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "helpers.hpp"
#include "server_process.hpp"
#include "tables/attachment_claims.hpp"
#include "tables/attachments.hpp"
#include "tables/channels.hpp"
#include "tables/messages.hpp"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// SQLite keeps integers as signed 64-bit values, so this unsigned maximum lies beyond what a row
// id can hold.
constexpr auto kMaxId = std::numeric_limits<std::uint64_t>::max();

// Builds the whole error object of a refused parameter. Comparing it with `==` also fails on an
// extra or missing member, while member order does not matter.
json validation(const std::string& message, const std::string& field, const std::string& reason) {
  return {{"code", -32602}, {"data", {{"field", field}, {"reason", reason}}}, {"message", message}};
}

// Uses EXPECT because the ASSERT macros need a function that returns void. Without an `error`
// member the failure is recorded, and the caller goes on with a null json.
json error_of(const json& response) {
  EXPECT_TRUE(response.contains("error")) << response;
  return response.value("error", json());
}

// On an error reply this records the failure and returns null. Turning a member of that null into
// an integer then throws a json type error, which ends the test instead of letting it run on with
// a made-up id.
json result_of(const json& response) {
  EXPECT_TRUE(response.contains("result")) << response;
  return response.value("result", json());
}

// Talks to one server: RPC calls, downloads, and looks at its rows and blob files.
class AttachmentServer {
 public:
  explicit AttachmentServer(ServerOptions options = {}) : server_(std::move(options)) {}

  json call(const std::string& method, const json& params, const Headers& headers = {}) {
    return server_.call(method, params, headers);
  }

  // Uploads `base64` under `filename` as `caller` (dev mode) and returns the record.
  json upload(const std::string& filename, const std::string& base64, const json& extra = {},
              const Headers& headers = {}) {
    // The default `extra` is a null json, not an empty object, hence the check. `filename` and
    // `data` are set afterwards, so they win over members of the same name in `extra`.
    json params = extra.is_object() ? extra : json::object();
    params["filename"] = filename;
    params["data"] = base64;
    return result_of(call("attachment.upload", params, headers));
  }

  // Makes a client for each download, so one download's connection state cannot affect the next.
  // The id goes into the path unescaped, which lets a test send spellings such as `%31` or `+999`
  // as they are.
  HttpResponse download(const std::string& id, const Headers& headers = {}) {
    auto http = server_.client();
    return http.request("GET", "/api/attachment/" + id, headers);
  }

  void exec(const std::string& sql) {
    auto db = open_db(server_.database());
    db.exec(sql);
  }

  // Claims attachment `id` for a new message in a new channel of workspace 1 whose members are
  // `members`, the way message.send leaves the rows; returns the message's id.
  std::int64_t claim(std::int64_t id, const std::vector<std::uint64_t>& members) {
    auto conn = store_conn(server_.database());
    store::Channel channel;
    channel.workspace_id = 1;
    channel = store::channels::create(*conn, channel);
    store::Message message;
    message.channel_id = channel.id;
    message.user_id = 1;
    message = store::messages::create(*conn, message);
    for (const auto user : members) {
      store::ChannelMember member;
      member.channel_id = channel.id;
      member.user_id = static_cast<std::int64_t>(user);
      store::channels::add_member(*conn, member);
    }
    auto pending = store::attachment_claims::find_pending(*conn, id);
    EXPECT_TRUE(pending) << id;
    if (!pending) return 0;
    pending->message_id = message.id;
    store::attachment_claims::claim(*conn, id, *message.id, *pending);
    return *message.id;
  }

  // Users 1 and 2 of an empty file, as the proxy names them.
  void add_alice_and_bob() {
    ASSERT_EQ(add_user(server_, "alice@x.io", "alice", "ext-alice"), 1);
    ASSERT_EQ(add_user(server_, "bob@x.io", "bob", "ext-bob"), 2);
  }

  fs::path blob_root() const { return server_.data_dir() / "files"; }
  // Every upload no message has claimed (none is claimed where this is asked).
  std::size_t pending_uploads() {
    return store::attachments::pending_before(*db::open_reader(server_.database()),
                                              "9999-12-31 23:59:59")
        .size();
  }

  ServerProcess server_;
};

// GoogleTest builds a new fixture object for each test, so each one starts its own server. The
// checks on exact row counts depend on that.
class DevAttachments : public ::testing::Test {
 protected:
  AttachmentServer s_;
};

TEST_F(DevAttachments, NamesTooLongForAFileAreStoredShortenedKeepingTheExtension) {
  std::string accented;  // 148 two-byte characters
  for (int i = 0; i < 148; ++i) accented += "\xc3\xa9";
  // The name given, the name recorded (past 200 code points it is cut), the blob's name.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      // 300 bytes; the stored name ends before a character that would not fit whole.
      {accented + ".pdf", accented + ".pdf", accented.substr(0, 250) + ".pdf"},
      {std::string(300, 'n'), std::string(200, 'n') + "…", std::string(255, 'n')},
      {"../" + std::string(297, 'x') + ".tar.gz", "../" + std::string(197, 'x') + "…",
       "__" + std::string(250, 'x') + ".gz"},
  };
  for (const auto& [name, recorded, stored] : cases) {
    SCOPED_TRACE(name);
    const json record = s_.upload(name, "aGVsbG8=");
    EXPECT_EQ(record["filename"], recorded);
    const std::string path = "attachments/0/" + record["id"].dump() + "/" + stored;
    EXPECT_EQ(record["storage_path"], path);
    EXPECT_EQ(read_file(s_.blob_root() / path), "hello");
    EXPECT_EQ(s_.download(record["id"].dump()).body, "hello");
  }
}

// Development mode only: the client names its caller, or none. A caller id no row could have
// is refused before anything is stored; an upload without a caller has no uploader; a delete
// without one that finds nothing answers so.
TEST_F(DevAttachments, CallsWithAnImpossibleCallerOrWithoutOne) {
  EXPECT_EQ(error_of(s_.call("attachment.upload",
                             {{"filename", "a"}, {"data", "YQ=="}, {"caller_id", kMaxId}})),
            validation("caller_id out of range", "caller_id", "out_of_range"));
  EXPECT_EQ(s_.pending_uploads(), 0u);
  EXPECT_FALSE(fs::exists(s_.blob_root() / "attachments"));

  EXPECT_EQ(s_.upload("notes.txt", "AP8=")["uploaded_by"], nullptr);
  EXPECT_EQ(result_of(s_.call("attachment.delete", {{"id", 12345}})), json({{"deleted", false}}));
}

TEST_F(DevAttachments, FailedBlobWriteRemovesTheRow) {
  std::ofstream(s_.blob_root() / "attachments") << "a file where a directory should be";
  const json error =
      error_of(s_.call("attachment.upload", {{"filename", "a.txt"}, {"data", "YQ=="}}));
  EXPECT_EQ(error["code"], -32603);
  const std::string trace_id = error["data"]["trace_id"];
  EXPECT_EQ(s_.pending_uploads(), 0u);
  EXPECT_EQ(read_file(s_.blob_root() / "attachments"), "a file where a directory should be");
  EXPECT_THAT(log_lines(s_.server_.stdout_text(),
                        {"trace_id=" + trace_id, "storing the attachment blob failed", "os error"}),
              Not(IsEmpty()));
}

TEST_F(DevAttachments, PendingUploadsBelongToTheirUploader) {
  const std::uint64_t id = s_.upload("mine.txt", "bWluZQ==", {{"caller_id", 1}})["id"];
  const std::string sid = std::to_string(id);
  const json denied{
      {"code", -32002},
      {"message", "Attachment " + sid + " is a pending upload owned by another user"}};
  EXPECT_EQ(error_of(s_.call("attachment.get", {{"id", id}, {"caller_id", 2}})), denied);
  EXPECT_EQ(error_of(s_.call("attachment.delete", {{"id", id}, {"caller_id", 2}})), denied);
  EXPECT_EQ(s_.pending_uploads(), 1u);
  EXPECT_EQ(s_.download(sid, {{"X-Orvo-User", "2"}}).status, 403);

  EXPECT_EQ(result_of(s_.call("attachment.get", {{"id", id}, {"caller_id", 1}}))["id"], id);
  EXPECT_EQ(s_.download(sid, {{"X-Orvo-User", "+1"}}).status, 200);
  // Development mode without a caller (or with a header that names no id) lets everything by.
  EXPECT_EQ(s_.download(sid).status, 200);
  EXPECT_EQ(s_.download(sid, {{"X-Orvo-User", "alice"}}).status, 200);

  // An upload made without a caller is open to every caller.
  const std::uint64_t open = s_.upload("open.txt", "b3Blbg==")["id"];
  EXPECT_EQ(result_of(s_.call("attachment.get", {{"id", open}, {"caller_id", 2}}))["id"], open);
}

TEST_F(DevAttachments, ClaimedAttachmentsFollowChannelMembership) {
  const std::uint64_t id = s_.upload("c.txt", "Yw==", {{"caller_id", 1}})["id"];
  const std::string sid = std::to_string(id);
  const auto message = s_.claim(id, {2});

  EXPECT_EQ(result_of(s_.call("attachment.get", {{"id", id}, {"caller_id", 2}}))["message_id"],
            message);
  const json not_member{{"code", -32002},
                        {"message", "Not a member of attachment " + sid + "'s channel"}};
  // Claiming hands the file to the channel: the uploader outside it has lost access.
  EXPECT_EQ(error_of(s_.call("attachment.get", {{"id", id}, {"caller_id", 1}})), not_member);
  EXPECT_EQ(s_.download(sid, {{"X-Orvo-User", "2"}}).status, 200);
  EXPECT_EQ(s_.download(sid, {{"X-Orvo-User", "3"}}).status, 403);

  // A claim pointing at a message that is gone is a server fault.
  // Messages are only ever marked deleted: only SQL can take the row away.
  s_.exec("DELETE FROM messages WHERE id = " + std::to_string(message));
  EXPECT_EQ(error_of(s_.call("attachment.get", {{"id", id}, {"caller_id", 2}}))["code"], -32603);
  EXPECT_EQ(s_.download(sid, {{"X-Orvo-User", "2"}}).status, 500);
}

TEST_F(DevAttachments, DownloadServesTheBytesWithHeadersThatCannotBeAbused) {
  // The explicit length of 10 keeps the two zero bytes at the end; building the string from the
  // pointer alone would stop before them.
  const std::string png_bytes("\x89PNG\r\n\x1a\n\0\0", 10);
  const json png = s_.upload("pic.png", "iVBORw0KGgoAAA==", {{"mime_type", "image/png"}});
  const std::string id = png["id"].dump();
  const auto response = s_.download(id);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, png_bytes);
  EXPECT_EQ(response.header("content-type"), "image/png");
  EXPECT_EQ(response.header("content-disposition"),
            R"(inline; filename="pic.png"; filename*=UTF-8''pic.png)");
  EXPECT_EQ(response.header("cache-control"), "private, max-age=3600");
  // The tag is the quoted id, so it stays the same for as long as the attachment exists.
  EXPECT_EQ(response.header("etag"), "\"" + id + "\"");
  EXPECT_EQ(response.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(response.header("content-length"), "10");

  struct Case {
    std::string filename;
    std::string mime_type;
    std::string content_type;
    std::string disposition;
  };
  // Each case pairs what is uploaded with the two headers expected back. The plain `filename` puts
  // one `_` for a quote, backslash, control or non-ASCII character, so a two-byte é gives a single
  // `_`. `filename*` keeps the real name by percent-encoding its UTF-8 bytes, é becoming `%C3%A9`.
  // A MIME type that is empty or holds a line break is served as `application/octet-stream`.
  const std::vector<Case> cases{
      {"report.pdf", "application/pdf", "application/pdf",
       R"(attachment; filename="report.pdf"; filename*=UTF-8''report.pdf)"},
      // Only the four image types display inline; an image type with a parameter does not.
      {"a.png", "image/png; q=1", "image/png; q=1",
       R"(attachment; filename="a.png"; filename*=UTF-8''a.png)"},
      {"say \"hi\"\\ r\xc3\xa9sum\xc3\xa9.txt", "text/plain; charset=utf-8",
       "text/plain; charset=utf-8",
       R"(attachment; filename="say _hi__ r_sum_.txt"; filename*=UTF-8''say%20%22hi%22%5C%20r%C3%A9sum%C3%A9.txt)"},
      {"x\r\nSet-Cookie: a=b", "text/html\r\nSet-Cookie: a=b", "application/octet-stream",
       R"(attachment; filename="x__Set-Cookie: a=b"; filename*=UTF-8''x%0D%0ASet-Cookie%3A%20a%3Db)"},
      {"y.gif", "", "application/octet-stream",
       R"(attachment; filename="y.gif"; filename*=UTF-8''y.gif)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime_type);
    const json record = s_.upload(c.filename, "eA==", {{"mime_type", c.mime_type}});
    const auto answer = s_.download(record["id"].dump());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "x");
    EXPECT_EQ(answer.header("content-type"), c.content_type);
    EXPECT_EQ(answer.header("content-disposition"), c.disposition);
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
    // A header that is absent reads as an empty string here. The line break in the name or MIME
    // type must not have started a header line of its own.
    EXPECT_EQ(answer.header("set-cookie"), "");
  }
}

TEST_F(DevAttachments, DownloadRevalidatesByETagEvenWhenTheBlobIsGone) {
  const json record = s_.upload("r.txt", "cg==");
  const std::string id = record["id"].dump();
  const std::string etag = "\"" + id + "\"";

  // Blanks and tabs around the tag are ignored. The 304 repeats the tag but carries neither a
  // length, a disposition nor a body.
  for (const std::string& match : {etag, " \t" + etag + " "}) {
    const auto answer = s_.download(id, {{"If-None-Match", match}});
    EXPECT_EQ(answer.status, 304);
    EXPECT_EQ(answer.header("etag"), etag);
    EXPECT_EQ(answer.header("content-length"), "");
    EXPECT_EQ(answer.header("content-disposition"), "");
    EXPECT_EQ(answer.body, "");
  }
  // The comparison is exact: a weak tag with the same id does not match, and neither does another
  // id. Both get the full 200 answer.
  EXPECT_EQ(s_.download(id, {{"If-None-Match", "W/" + etag}}).status, 200);
  EXPECT_EQ(s_.download(id, {{"If-None-Match", "\"0\""}}).status, 200);

  // Only the blob goes; the row stays. A matching tag is answered from the row without opening the
  // file, while a plain download needs the bytes and gets 404.
  fs::remove(s_.blob_root() / record["storage_path"].get<std::string>());
  EXPECT_EQ(s_.download(id, {{"If-None-Match", etag}}).status, 304);
  const auto gone = s_.download(id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "");
}

TEST_F(DevAttachments, DownloadIdMustBeAnUnsignedNumber) {
  // 400 means the text is not an unsigned 64-bit number, 404 that it is one but no row has it.
  // 18446744073709551615 is the largest that fits, and one more is refused. A leading plus is
  // accepted, and `%31` is not decoded into 1.
  const std::vector<std::pair<std::string, int>> cases{
      {"abc", 400}, {"-1", 400},  {"1.0", 400},  {"18446744073709551616", 400},
      {"%31", 400}, {"999", 404}, {"+999", 404}, {"18446744073709551615", 404},
  };
  for (const auto& [id, status] : cases) {
    SCOPED_TRACE(id);
    const auto answer = s_.download(id);
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.body, "");
  }
  // The connection stays usable after a refused download.
  auto http = s_.server_.client();
  EXPECT_EQ(http.request("GET", "/api/attachment/x").status, 400);
  EXPECT_EQ(http.request("GET", "/health").status, 200);
}

// The server's own memory (RssAnon), in bytes.
std::uint64_t own_memory(const ServerProcess& server) {
  std::ifstream status("/proc/" + std::to_string(server.pid()) + "/status");
  for (std::string field; status >> field;) {
    std::uint64_t kib = 0;
    if (field == "RssAnon:" && status >> kib) return kib * 1024;
  }
  ADD_FAILURE() << "no RssAnon for the server";
  return 0;
}

TEST_F(DevAttachments, StalledDownloadsHoldAPartOfTheBlobNotTheBlob) {
  const json record = s_.upload("big.bin", "eA==");
  const std::string id = record["id"].dump();
  EXPECT_EQ(s_.download(id).body, "x");
  constexpr std::size_t kSize = 8 << 20;
  std::string bytes(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 16));
  std::ofstream(s_.blob_root() / record["storage_path"].get<std::string>(), std::ios::binary)
      << bytes;

  // Peers that pipeline three downloads and read no further than the first status line.
  const std::string get = "GET /api/attachment/" + id + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::uint64_t before = own_memory(s_.server_);
  std::vector<HttpClient> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(s_.server_.client());
    stalled.back().send_raw(get + get + get);
    const auto head = stalled.back().read_response_head();
    ASSERT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(kSize));
  }
  EXPECT_LT(own_memory(s_.server_), before + kSize);

  // Read to the end, pipelined answers are whole; a HEAD names the length and sends nothing.
  auto http = s_.server_.client();
  http.send_raw("HEAD /api/attachment/" + id + " HTTP/1.1\r\nHost: localhost\r\n\r\n" + get + get);
  EXPECT_EQ(http.read_response(true).header("content-length"), std::to_string(kSize));
  for (int i = 0; i < 2; ++i) {
    const auto answer = http.read_response();
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body == bytes) << "answer " << i << " differs";
  }
}

TEST_F(DevAttachments, DownloadsSpendTheCallersReadBudget) {
  const std::string id = s_.upload("r.txt", "cg==")["id"].dump();
  const std::string path = "/api/attachment/" + id;
  const Headers alice{{"X-Orvo-User", "1"}};
  const Headers revalidating{{"X-Orvo-User", "1"}, {"If-None-Match", "\"" + id + "\""}};
  auto http = s_.server_.client();
  for (int i = 0; i < 600; ++i) {
    ASSERT_NE(http.request("GET", path, i % 2 == 0 ? alice : revalidating).status, 429) << i;
  }
  // The bucket refills 10 tokens a second while the burst runs: a few more may pass.
  HttpResponse refused;
  for (int extra = 0; extra < 100 && refused.status != 429; ++extra) {
    refused = http.request("GET", path, revalidating);
  }
  ASSERT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("retry-after"), "1");
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(http.request("GET", path, {{"X-Orvo-User", "2"}}).status, 200);
}

// Proxy mode: the proxy names the user in X-Orvo-User on the Unix socket.
class ProxyAttachments : public ::testing::Test {
 protected:
  ProxyAttachments() : s_(proxy_mode()) { s_.add_alice_and_bob(); }
  AttachmentServer s_;
};

TEST_F(ProxyAttachments, DownloadKnowsTheProxyUser) {
  const json record = s_.upload("p.txt", "cA==", {}, {{"X-Orvo-User", "ext-alice"}});
  EXPECT_EQ(record["uploaded_by"], 1);
  const std::string id = record["id"].dump();

  EXPECT_EQ(s_.download(id, {{"X-Orvo-User", "ext-alice"}}).status, 200);
  EXPECT_EQ(s_.download(id, {{"X-Orvo-User", "alice@x.io"}}).status, 200);
  // The alias resolves to user 2, a known caller who does not own the upload. That is 403, whereas
  // a caller who cannot be resolved gets 401.
  EXPECT_EQ(s_.download(id, {{"X-Orvo-User", "bob"}}).status, 403);
  const std::vector<Headers> nobody{
      {},
      {{"X-Orvo-User", ""}},
      {{"X-Orvo-User", "nobody"}},
      {{"X-Orvo-User", "1"}},  // a user id is the development picker's spelling only
  };
  for (const auto& headers : nobody) {
    const auto answer = s_.download(id, headers);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, "");
  }
  // Revalidation still needs a caller.
  EXPECT_EQ(s_.download(id, {{"If-None-Match", "\"" + id + "\""}}).status, 401);
  // The caller is checked before the attachment is looked up, so an unknown id gives 401 here and
  // not 404.
  EXPECT_EQ(s_.download("99999", {}).status, 401);

  // RPC methods need a caller too.
  EXPECT_EQ(error_of(s_.call("attachment.upload", {{"filename", "a"}, {"data", "YQ=="}}))["code"],
            -32001);
}

TEST_F(ProxyAttachments, DatabaseFailureWhileResolvingTheCallerIs500) {
  // The upload has to come first, because resolving its caller needs the `users` table that is
  // renamed next.
  const std::string id =
      s_.upload("p.txt", "cA==", {}, {{"X-Orvo-User", "ext-alice"}})["id"].dump();
  // Only SQL can take the table away from under the server.
  s_.exec("ALTER TABLE users RENAME TO users_gone");
  // A user the cache has not seen yet must be looked up.
  const auto answer = s_.download(id, {{"X-Orvo-User", "ext-bob"}});
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "");
  EXPECT_THAT(log_lines(s_.server_.stdout_text(), {"ERROR", "attachment download failed", "users"}),
              Not(IsEmpty()));
}

// Over TCP the caller is the overlay device bound to the peer address; headers do not count.
TEST(TcpAttachments, DownloadKnowsTheBoundDeviceAndAppliesTheOverlayFilter) {
  const auto start = [](const std::string& bind) {
    ServerOptions options;
    options.args = {"--auth-mode", "proxy", "--ostrale-bind", bind};
    auto s = std::make_unique<AttachmentServer>(options);
    s->add_alice_and_bob();
    bind_address(s->server_, "::1", 1);
    return s;
  };
  const auto tcp_download = [](AttachmentServer& s, const std::string& id, const Headers& headers) {
    auto http = HttpClient::tcp("::1", port_of(wait_tcp_addr(s.server_)));
    return http.request("GET", "/api/attachment/" + id, headers).status;
  };

  {
    auto s = start("[::1]:0");
    const std::string alices =
        s->upload("a.txt", "YQ==", {}, {{"X-Orvo-User", "ext-alice"}})["id"].dump();
    const std::string bobs =
        s->upload("b.txt", "Yg==", {}, {{"X-Orvo-User", "ext-bob"}})["id"].dump();
    EXPECT_EQ(tcp_download(*s, alices, {}), 200);
    EXPECT_EQ(tcp_download(*s, bobs, {}), 403);
    EXPECT_EQ(tcp_download(*s, bobs, {{"X-Orvo-User", "ext-bob"}}), 403);
  }
  {
    // ::1 lies outside 400::/7, so an "auto:" listener does not take it as a device.
    auto s = start("auto:0");
    const std::string alices =
        s->upload("a.txt", "YQ==", {}, {{"X-Orvo-User", "ext-alice"}})["id"].dump();
    EXPECT_EQ(tcp_download(*s, alices, {}), 401);
    EXPECT_EQ(tcp_download(*s, alices, {{"X-Orvo-User", "ext-alice"}}), 401);
  }
}

TEST(AttachmentStartup, BlobStoreIsAnnouncedAfterTheDatabase) {
  // Just the exact value `1` selects local storage without a warning. `true` and an unset variable
  // both end in the same directory, but by way of the fallback.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {"1", "INFO orvo_roduzoriri_server::storage: Storage: local filesystem at "},
      {"true",
       "WARN orvo_roduzoriri_server::storage: WebDAV not available, falling back to "
       "local storage at "},
      {std::nullopt,
       "WARN orvo_roduzoriri_server::storage: WebDAV not available, falling back "
       "to local storage at "},
  };
  for (const auto& [value, line] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    ServerOptions options;
    options.env["COLLAB_DEBUG"] = value;
    ServerProcess server(options);
    const std::string root = (server.data_dir() / "files").string();
    const std::string log = server.stdout_text();
    // The newline in the searched text makes the path end the line. The position found is then
    // compared with the database line before it and the authentication line after it.
    const auto at = log.find(line + root + "\n");
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_LT(log.find("Database opened at"), at);
    EXPECT_GT(log.find("Auth mode"), at);
    EXPECT_TRUE(fs::is_directory(root));
  }
}

TEST(AttachmentStartup, UnusableBlobRootIsFatal) {
  // Declared before the server so that it outlives it. The file must be in place before the
  // process starts, since start-up is when the directory would be created.
  TempDir dir;
  const fs::path data = dir.path() / "home/orvo/var/data/orvo_roduzoriri";
  fs::create_directories(data);
  std::ofstream(data / "files") << "in the way";
  ServerOptions options;
  // This server never becomes ready, so waiting for readiness would not succeed.
  options.wait_ready = false;
  ServerProcess server(options, &dir);
  // Waiting for the exit first means the error text read next is complete.
  EXPECT_EQ(server.wait_exit(), 1);
  const std::string err = server.stderr_text();
  EXPECT_THAT(err, StartsWith("Error: failed to build the blob store at " +
                              (data / "files").string() + "\n\nCaused by:\n    "));
  EXPECT_THAT(err, HasSubstr("(os error"));
  EXPECT_FALSE(fs::exists(server.rpc_socket()));
}

}  // namespace
}  // namespace orvo::test
