#pragma once
// What a method family contributes to the method table: names with their handlers, and what
// the pipeline needs to know of each to place and limit its calls. Every handler has the same
// three steps: it reads its input, decides and writes in one write unit (reading there the
// recipients of its events), and returns its result with its events, which are published once
// it has returned. Handlers run on the call pool. One that only reads is a plain function; one
// that writes, or waits for a file or the proxy, is a coroutine that awaits its write unit
// (handlers/write_unit.hpp) or the file pool (handlers/file_work.hpp), so that no call holds a
// thread while it waits.

#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "call/call_context.hpp"
#include "call/preserialized.hpp"
#include "events/publication.hpp"
#include "rate_limit/rate_class.hpp"

namespace orvo {

struct AppState;

using CallResult = std::variant<nlohmann::json, PreserializedText>;

struct HandlerResult {
  HandlerResult() = default;
  HandlerResult(nlohmann::json result) : value(std::move(result)) {}
  HandlerResult(PreserializedText result) : value(std::move(result)) {}
  HandlerResult(CallResult result, std::vector<Publication> published)
      : value(std::move(result)), events(std::move(published)) {}
  // `return {{"key", value}}` would make a JSON array here: handlers spell out `json{...}`.
  HandlerResult(nlohmann::json::initializer_list_t) = delete;

  CallResult value;
  std::vector<Publication> events;
};

template <typename T>
using Async = boost::asio::awaitable<T>;

// Handlers own their params and report failure by throwing RpcError.
using SyncHandler = HandlerResult (*)(AppState& state, nlohmann::json params,
                                      const CallContext& call);
using AsyncHandler = Async<HandlerResult> (*)(AppState& state, nlohmann::json params,
                                              const CallContext& call);
// Either kind, as the table row names it.
struct Handler {
  constexpr Handler(SyncHandler handler) : sync(handler) {}    // NOLINT: a row names it bare
  constexpr Handler(AsyncHandler handler) : async(handler) {}  // NOLINT
  SyncHandler sync = nullptr;
  AsyncHandler async = nullptr;
};

// Whether proxy mode lets a call without a resolved identity through.
enum class Access { CallerRequired, Open };

// Whether a call may be answered on an I/O thread, which serves many connections and so must
// never wait. Only calls that write nothing qualify: a call tried without waiting that gives up
// runs again.
enum class Waiting : std::uint8_t {
  // On a pool thread.
  Allowed,
  // A common call that only reads (a typing relay reads its audience and publishes) and mostly
  // answers within a tenth of a millisecond: tried on the I/O thread first, and moved to a pool
  // if it would wait or run long. Not a search: it takes a few times that, often past the budget
  // under load, and the work of an attempt that gives up is lost.
  WaitFree,
  // Touches neither the database nor a file, and answers in microseconds.
  NonBlocking,
};

// A row of the table: `Method{name, handler, help}` and what sets it apart, such as
// `.limited_as(RateClass::Read).only_reads()`.
struct Method {
  std::string_view name;
  Handler handler;
  // One line: the first sentence of the method's description in the discovery document.
  std::string_view help;
  Access access = Access::CallerRequired;
  RateClass rate = RateClass::Write;
  // Writes neither the database nor a file (events it publishes aside).
  bool reads_only = false;
  Waiting waiting = Waiting::Allowed;

  constexpr Method open() const {
    Method changed = *this;
    changed.access = Access::Open;
    return changed;
  }
  constexpr Method limited_as(RateClass rate_class) const {
    Method changed = *this;
    changed.rate = rate_class;
    return changed;
  }
  constexpr Method only_reads() const {
    Method changed = *this;
    changed.reads_only = true;
    return changed;
  }
  constexpr Method wait_free() const {
    Method changed = *this;
    changed.waiting = Waiting::WaitFree;
    return changed;
  }
  constexpr Method non_blocking() const {
    Method changed = *this;
    changed.waiting = Waiting::NonBlocking;
    return changed;
  }
};

}  // namespace orvo
