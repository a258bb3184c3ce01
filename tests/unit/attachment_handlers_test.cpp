// Attachments: uploads and their roll-backs, reading and deleting them, and the cleanup of
// pending uploads, as the handlers answer and leave the rows and blobs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "blobs/trash.hpp"
#include "handlers/attachment_cleanup.hpp"
#include "metrics/instruments.hpp"
#include "tables/attachment_claims.hpp"
#include "tables/attachments.hpp"
#include "unit/handler_fixture.hpp"
#include "util/time.hpp"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::MatchesRegex;

// Larger than a signed 64-bit integer, the widest SQLite can store, so handlers must treat it
// without wrapping to a negative id.
constexpr auto kMaxId = std::numeric_limits<std::uint64_t>::max();
constexpr const char* kTimePattern = R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})";

// Builds the complete error object, so that comparing with == also catches a missing or additional
// member.
json validation(const std::string& message, const std::string& field, const std::string& reason) {
  return {{"code", -32602}, {"data", {{"field", field}, {"reason", reason}}}, {"message", message}};
}

class AttachmentHandlers : public test::HandlerTest {
 protected:
  // Uploads `base64` under `filename` as `caller` and returns the record.
  json upload(const std::string& filename, const std::string& base64, json extra = json::object(),
              std::uint64_t caller = 1) {
    extra["filename"] = filename;
    extra["data"] = base64;
    return call("attachment.upload", extra, caller);
  }
  // Every upload a message has not claimed: each row an upload makes is one until then.
  std::vector<std::int64_t> pending_ids() {
    return store::attachments::pending_before(*state_.db->lock(), "9999-12-31 23:59:59");
  }
};

TEST_F(AttachmentHandlers, UploadRecordsTheNameAsGivenAndStoresTheBlobUnderItsSanitisedForm) {
  const json record =
      upload("../../etc/passwd", "aGVsbG8=", {{"mime_type", "text/plain"}, {"workspace_id", 3}}, 4);
  const std::uint64_t id = record["id"];
  const std::string path = "attachments/3/" + std::to_string(id) + "/____etc_passwd";
  EXPECT_EQ(record, (json{{"created_at", record["created_at"]},
                          {"filename", "../../etc/passwd"},
                          {"id", id},
                          {"message_id", nullptr},
                          {"mime_type", "text/plain"},
                          {"size_bytes", 5},
                          {"storage_path", path},
                          {"uploaded_by", 4},
                          {"workspace_id", 3}}));
  EXPECT_THAT(record["created_at"].get<std::string>(), MatchesRegex(kTimePattern));
  EXPECT_EQ(test::read_file(files() / path), "hello");
  {
    // Stored as answered, and pending from its creation time on.
    auto conn = state_.db->lock();
    EXPECT_EQ(store::record_json(*store::attachments::find(*conn, id)), record);
    EXPECT_EQ(store::attachments::pending_usage(*conn, 4).files, 1);
    EXPECT_EQ(store::attachments::pending_before(*conn, record["created_at"]).size(), 0u);
    EXPECT_EQ(store::attachments::pending_before(*conn, "9999-01-01 00:00:00"),
              std::vector<std::int64_t>{static_cast<std::int64_t>(id)});
  }

  // Without workspace or type: workspace 0, opaque bytes.
  const json bare = upload("notes.txt", "AP8=");
  EXPECT_EQ(bare["workspace_id"], 0);
  EXPECT_EQ(bare["mime_type"], "application/octet-stream");
  EXPECT_EQ(bare["size_bytes"], 2);
  EXPECT_EQ(bare["storage_path"], "attachments/0/" + bare["id"].dump() + "/notes.txt");
  EXPECT_EQ(test::read_file(files() / bare["storage_path"].get<std::string>()),
            std::string("\0\xff", 2));
}

TEST_F(AttachmentHandlers, ALongNameIsRecordedCutAndItsBlobNameFitsTheFileSystem) {
  const std::string name = std::string(300, 'n') + ".txt";
  const json record = upload(name, "aGVsbG8=");
  const std::string shown = std::string(200, 'n') + "…";
  EXPECT_EQ(record["filename"], shown);
  EXPECT_EQ(call("attachment.get", {{"id", record["id"]}})["filename"], shown);
  // The blob's name is made from the whole name given, extension and all.
  const std::string blob = fs::path(record["storage_path"].get<std::string>()).filename();
  EXPECT_EQ(blob, std::string(251, 'n') + ".txt");
  EXPECT_EQ(test::read_file(files() / record["storage_path"].get<std::string>()), "hello");
}

TEST_F(AttachmentHandlers, UploadRefusesBadInputAndLeavesNoRowOrBlob) {
  const std::string moved =
      "attachment.upload no longer accepts message_id — upload first, then claim via "
      "message.send(attachment_ids: [..])";
  struct Case {
    json params;
    json error;
  };
  const std::vector<Case> cases{
      {{{"filename", "a"}, {"data", "YQ=="}, {"message_id", nullptr}},
       validation(moved, "message_id", "removed_post_b5")},
      {{{"filename", "a"}, {"data", "YQ=="}, {"message_id", 3}},
       validation(moved, "message_id", "removed_post_b5")},
      {{{"data", "YQ=="}},
       validation("filename is required and must be a string", "filename",
                  "missing_or_wrong_type")},
      {{{"filename", 7}, {"data", "YQ=="}},
       validation("filename is required and must be a string", "filename",
                  "missing_or_wrong_type")},
      {{{"filename", "a"}},
       validation("data (base64) is required and must be a string", "data",
                  "missing_or_wrong_type")},
      {{{"filename", "a"}, {"data", "YQ"}},
       validation("data is not valid base64: invalid length 2: not a multiple of 4", "data",
                  "invalid_base64")},
      {{{"filename", "a"}, {"data", "YR=="}},
       validation("data is not valid base64: non-zero trailing bits at offset 1", "data",
                  "invalid_base64")},
      {{{"filename", "a"}, {"data", ""}}, validation("attachment is empty", "data", "empty")},
      {{{"filename", "."}, {"data", "YQ=="}},
       validation("filename is empty after sanitisation", "filename", "all_characters_stripped")},
      {{{"filename", "a"}, {"data", "YQ=="}, {"workspace_id", kMaxId}},
       validation("workspace_id out of range", "workspace_id", "out_of_range")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(error_of("attachment.upload", c.params), c.error);
  }
  EXPECT_EQ(pending_ids(), std::vector<std::int64_t>{});
  EXPECT_FALSE(fs::exists(files() / "attachments"));
}

// Pending uploads are kept for a day: each uploader may hold only so many at once. Uploads that
// a message has claimed do not count; neither do other people's.
TEST_F(AttachmentHandlers, PendingUploadsAreCappedPerUploaderByCountAndBytes) {
  const json refused{{"code", -32602},
                     {"data",
                      {{"field", "data"},
                       {"max_bytes", 268435456},
                       {"max_files", 50},
                       {"reason", "too_many_pending"}}},
                     {"message", "too many pending uploads (at most 50 files and 256 MiB)"}};
  constexpr std::uint64_t kBob = 2, kCarol = 3;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(upload("f.txt", "aGVsbG8=", {}, kBob)["id"]);
  const auto blobs = [&] {
    return std::distance(fs::recursive_directory_iterator(files()),
                         fs::recursive_directory_iterator());
  };
  const auto stored_blobs = blobs();
  EXPECT_EQ(error_of("attachment.upload", {{"filename", "f.txt"}, {"data", "aGVsbG8="}}, kBob),
            refused);
  EXPECT_EQ(pending_ids().size(), 50u);
  EXPECT_EQ(blobs(), stored_blobs);
  EXPECT_EQ(upload("f.txt", "aGVsbG8=", {}, kCarol)["uploaded_by"], kCarol);

  // A claimed upload leaves room for one more.
  call("message.send", {{"channel_id", 1}, {"content", "x"}, {"attachment_ids", {ids[0]}}}, kBob);
  EXPECT_EQ(upload("f.txt", "aGVsbG8=", {}, kBob)["uploaded_by"], kBob);
  EXPECT_EQ(error_of("attachment.upload", {{"filename", "f.txt"}, {"data", "aGVsbG8="}}, kBob),
            refused);

  // The bytes count too: with this row, Carol's pending files hold all but four bytes of the
  // room.
  {
    auto conn = state_.db->lock();
    store::Attachment large;
    large.uploaded_by = static_cast<std::int64_t>(kCarol);
    large.size_bytes = 268435447;
    store::attachments::save(*conn, store::attachments::add_pending_row(*conn, utc_now_text()),
                             large);
  }
  EXPECT_EQ(upload("f.txt", "aGk=", {}, kCarol)["size_bytes"], 2);
  EXPECT_EQ(error_of("attachment.upload", {{"filename", "f.txt"}, {"data", "aGVsbG8="}}, kCarol),
            refused);
}

// Without a caller (development mode), every upload counts against one shared cap.
TEST_F(AttachmentHandlers, UploadsWithoutACallerShareOneCap) {
  state_.dev_mode = true;
  const json params{{"filename", "f.txt"}, {"data", "aGVsbG8="}};
  for (int i = 0; i < 50; ++i) call("attachment.upload", params, std::nullopt);
  EXPECT_EQ(error_of("attachment.upload", {{"filename", "f.txt"}, {"data", "aGVsbG8="}},
                     std::nullopt)["data"]["reason"],
            "too_many_pending");
}

TEST_F(AttachmentHandlers, GetAddsTheBytesOnlyWhenAskedWithTrue) {
  // Decodes to 00 01 02 FF, so the round trip covers bytes that are not text, as well as the "/"
  // and the padding of base64.
  const json record = upload("a.bin", "AAEC/w==");
  const std::uint64_t id = record["id"];
  EXPECT_EQ(call("attachment.get", {{"id", id}}), record);
  json with_data = record;
  with_data["data"] = "AAEC/w==";
  EXPECT_EQ(call("attachment.get", {{"id", id}, {"include_data", true}}), with_data);
  // Values that are merely like true are not refused; they count as not asking, and the plain
  // record comes back.
  for (const json& not_true : {json("true"), json(1), json(false)}) {
    EXPECT_EQ(call("attachment.get", {{"id", id}, {"include_data", not_true}}), record);
  }

  // A blob that cannot be read is an internal failure, not a missing attachment.
  fs::remove(files() / record["storage_path"].get<std::string>());
  EXPECT_EQ(error_of("attachment.get", {{"id", id}, {"include_data", true}})["code"], -32603);

  // A string or a negative number counts as no id at all, for get and delete alike. A well-formed
  // but unknown id gives -32003 instead, and the largest one must appear in the message in full,
  // not as a negative number.
  const json bad_id = validation("id is required", "id", "missing_or_wrong_type");
  EXPECT_EQ(error_of("attachment.get", {{"id", "1"}}), bad_id);
  EXPECT_EQ(error_of("attachment.delete", {{"id", -1}}), bad_id);
  EXPECT_EQ(error_of("attachment.get", {{"id", 999}}),
            (json{{"code", -32003}, {"message", "Attachment 999 not found"}}));
  EXPECT_EQ(error_of("attachment.get", {{"id", kMaxId}}),
            (json{{"code", -32003}, {"message", "Attachment 18446744073709551615 not found"}}));
}

TEST_F(AttachmentHandlers, DeleteRemovesRowAndBlobAndLogsActivity) {
  const json record = upload("d.txt", "ZA==", {{"workspace_id", 6}});
  const std::uint64_t id = record["id"];
  const fs::path blob = files() / record["storage_path"].get<std::string>();
  ASSERT_TRUE(fs::exists(blob));

  EXPECT_EQ(call("attachment.delete", {{"id", id}}), json({{"deleted", true}}));
  EXPECT_FALSE(store::attachments::find(*state_.db->lock(), id));
  EXPECT_EQ(pending_ids(), std::vector<std::int64_t>{});
  EXPECT_FALSE(fs::exists(blob));
  // The audit trail is only ever appended to; its rows are all there is to read.
  EXPECT_EQ(rows("SELECT workspace_id, user_id, data FROM activity_log "
                 "WHERE action = 'attachment.delete'"),
            json::array({{nullptr, 1, json({{"affected", 1}, {"id", id}}).dump()}}));
  EXPECT_EQ(error_of("attachment.delete", {{"id", id}})["code"], -32003);

  // The row goes even when its blob is already missing.
  const json second = upload("e.txt", "ZQ==");
  fs::remove(files() / second["storage_path"].get<std::string>());
  EXPECT_EQ(call("attachment.delete", {{"id", second["id"]}}), json({{"deleted", true}}));
}

// Pending uploads as the cleanup finds them, cleaned up by an administrator.
class PendingCleanup : public test::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    grant(1, "admin");
  }
  // A pending row created `age` seconds ago, with a blob unless told otherwise, claimed by
  // `message` when given; the rows take ids 1, 2, ... in the order they are made.
  void pending(std::int64_t id, int age, bool with_blob = true,
               std::optional<std::int64_t> message = std::nullopt) {
    auto conn = state_.db->lock();
    ASSERT_EQ(store::attachments::add_pending_row(*conn, utc_text(unix_now() - age)), id);
    store::Attachment record;
    if (with_blob) {
      const std::string folder = "attachments/0/" + std::to_string(id);
      fs::create_directories(files() / folder);
      std::ofstream(files() / folder / "f.txt") << "x";
      record.id = id;
      record.storage_path = folder + "/f.txt";
    }
    store::attachments::save(*conn, id, record);
    if (message) store::attachment_claims::claim(*conn, id, *message, {});
  }
  json cleanup(json params = json::object()) {
    return call("attachment.cleanup_pending", std::move(params));
  }
};

TEST_F(PendingCleanup, RemovesOldPendingUploadsOnly) {
  pending(1, 90000);
  pending(2, 10);
  pending(3, 90000, false);
  pending(4, 90000, true, 7);
  pending(5, 90000);
  fs::remove(files() / "attachments/0/5/f.txt");  // removed by hand
  EXPECT_EQ(cleanup(),
            (json{{"deleted_rows", 3}, {"files_removed", 2}, {"older_than_secs", 86400}}));
  {
    auto conn = state_.db->lock();
    for (const std::uint64_t id : {1, 2, 3, 4, 5}) {
      EXPECT_EQ(store::attachments::find(*conn, id).has_value(), id == 2 || id == 4) << id;
    }
  }
  EXPECT_FALSE(fs::exists(files() / "attachments/0/1/f.txt"));
  EXPECT_TRUE(fs::exists(files() / "attachments/0/4/f.txt"));
  // The audit trail is only ever appended to; its rows are all there is to read.
  EXPECT_EQ(
      rows("SELECT data FROM activity_log WHERE action = 'attachment.cleanup_pending'"),
      json::parse(R"([["{\"deleted_rows\":3,\"files_removed\":2,\"older_than_secs\":86400}"]])"));
}

TEST_F(PendingCleanup, AgeLimitReadings) {
  pending(1, 100);
  // Negative, fractional and string values are not refused but fall back to the default of one
  // day, so the row aged 100 seconds survives all three calls.
  for (const json& odd : {json(-5), json(1.5), json("60")}) {
    EXPECT_EQ(cleanup({{"older_than_secs", odd}})["older_than_secs"], 86400);
  }
  // The largest unsigned value must be echoed unchanged and match nothing. If it wrapped to a
  // negative age, the cut-off would move into the future and the row would be deleted.
  EXPECT_EQ(cleanup({{"older_than_secs", 18446744073709551615ULL}}),
            (json{{"deleted_rows", 0},
                  {"files_removed", 0},
                  {"older_than_secs", 18446744073709551615ULL}}));
  // Zero is a real limit, not a request for the default. The count of 1 also confirms that the
  // earlier calls left the row in place.
  EXPECT_EQ(cleanup({{"older_than_secs", 0}})["deleted_rows"], 1);
}

// What the hourly tick did, as the metrics page counts it: runs, rows and files of the cleanup,
// and purges of the trash by outcome.
TEST_F(PendingCleanup, TicksAreCountedByOutcome) {
  const metrics::Instruments& figures = metrics::instruments();
  const auto counts = [&] {
    return std::vector<std::uint64_t>{
        figures.cleanup_runs[0].value(),      figures.cleanup_runs[1].value(),
        figures.cleanup_deleted_rows.value(), figures.cleanup_removed_files.value(),
        figures.trash_purges[0].value(),      figures.trash_purges[1].value(),
        figures.trash_purges[2].value(),      figures.trash_purged_files.value()};
  };
  const auto moved_by = [&](const std::vector<std::uint64_t>& before) {
    std::vector<std::uint64_t> now = counts();
    for (std::size_t i = 0; i < now.size(); ++i) now[i] -= before[i];
    return now;
  };
  // {runs done, runs failed, rows, files, purges done, deferred, failed, purged files}
  using Moves = std::vector<std::uint64_t>;

  pending(1, 90000);
  pending(2, 10);
  auto before = counts();
  cleanup_tick(state_);
  // The removed blob lies in the trash for its grace period.
  EXPECT_EQ(moved_by(before), (Moves{1, 0, 1, 1, 1, 0, 0, 0}));

  fs::last_write_time(trash_path(files(), "attachments/0/1/f.txt"),
                      fs::file_time_type::clock::now() - kTrashGrace - std::chrono::minutes(1));
  {
    const TrashHold backup(files());
    before = counts();
    cleanup_tick(state_);
    EXPECT_EQ(moved_by(before), (Moves{1, 0, 0, 0, 0, 1, 0, 0}));
  }
  before = counts();
  cleanup_tick(state_);
  EXPECT_EQ(moved_by(before), (Moves{1, 0, 0, 0, 1, 0, 0, 1}));

  // A trash that cannot be read, and a table that cannot be searched.
  fs::remove_all(files() / ".trash");
  std::ofstream(files() / ".trash") << "not a folder";
  exec("DROP TABLE attachments");  // only SQL can break the table
  before = counts();
  cleanup_tick(state_);
  EXPECT_EQ(moved_by(before), (Moves{0, 1, 0, 0, 0, 0, 1, 0}));
  // Asked for, a run is counted the same way.
  before = counts();
  EXPECT_EQ(error_of("attachment.cleanup_pending", json::object())["code"], -32603);
  EXPECT_EQ(moved_by(before), (Moves{0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST_F(PendingCleanup, OnlyAdministrators) {
  // SetUp grants the role to user 1 only, so caller 2 is turned away, and the message names both
  // the caller and the method.
  EXPECT_EQ(error_of("attachment.cleanup_pending", json::object(), 2),
            (json{{"code", -32002},
                  {"message", "caller '2' lacks permission for 'attachment.cleanup_pending'"}}));
}

}  // namespace
}  // namespace orvo
