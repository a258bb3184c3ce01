#pragma once
// Development fixtures: four users, one workspace and one channel, written only into a
// database that has no users, all or nothing.

namespace orvo::db {
class Db;
}

namespace orvo {

// The mail domain of the fixture users (alice@orvo.test, ...).
inline constexpr const char* kDevMailDomain = "orvo.test";

// Throws with a context text ("seed: insert user 'Alice'", ...) on failure; the database then
// keeps no part of the seed.
void seed_dev_fixtures(db::Db& db);

}  // namespace orvo
