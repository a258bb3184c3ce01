/*
 * Matches a request's method and target to a route and builds the answers, with no socket in
 * sight. A failed match carries its own 404 or 405, which answer_unrouted turns into an answer.
 * For an RPC call, read_rpc_body first settles the body's faults and otherwise hands parsed JSON
 * to the pipeline. A call may take two attempts, one that must not wait and then one that may,
 * sharing the request and the RpcAttempt. Readiness likewise has a form that uses only the last
 * outcome and one that may probe the database.
 */
#include "http/routes.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "config/cli.hpp"
#include "metrics/exposition.hpp"
#include "pipeline/call_body.hpp"
#include "pipeline/discovery.hpp"
#include "pipeline/event_schema.hpp"
#include "pipeline/metrics.hpp"
#include "state/app_state.hpp"
#include "util/echoed_text.hpp"

namespace orvo::http {

namespace {

using nlohmann::json;

constexpr std::string_view kAttachmentPrefix = "/api/attachment/";

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7f can have.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // Text that is empty or all blanks ends here; going on would call substr with npos, which
  // throws.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string compact(const json& value) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw while the answer is being built.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Answer json_answer(std::string body) {
  return {200, "application/json", std::move(body), {}, {}};
}

Answer text_answer(unsigned status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body), {}, {}};
}

// `text` with bytes that are not printable ASCII escaped.
std::string printable(std::string_view text) {
  std::string shown;
  for (const char c : text) {
    // Made unsigned first, so that bytes from 0x80 up compare as large values and give valid digit
    // indexes. A newline becomes \x0a, and a two-byte UTF-8 letter such as C3 A9 becomes \xc3\xa9.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      shown += c;
    } else {
      shown += "\\x";
      shown += "0123456789abcdef"[byte >> 4];
      shown += "0123456789abcdef"[byte & 0xf];
    }
  }
  return shown;
}

// Where the input quoted in a parser's message starts: "...; last read: '<input>'" or
// "number overflow parsing '<input>'", either perhaps followed by "; expected <token>".
std::size_t quoted_input_start(std::string_view message) {
  // The first occurrence counts: the parser's own words come before the input they quote, so the
  // same words inside the input are not mistaken for the marker.
  for (const std::string_view marker : {"last read: '", "overflow parsing '"}) {
    if (const auto at = message.find(marker); at != std::string_view::npos) {
      return at + marker.size();
    }
  }
  return std::string_view::npos;
}

// The parser's message without its exception prefix, printable, and with the input it quotes
// (the whole token it stopped in, which may be most of the body) cut like any echoed text.
std::string parse_error_detail(std::string_view message) {
  if (const auto end = message.find("] ");
      message.starts_with("[json.exception") && end != std::string_view::npos) {
    message.remove_prefix(end + 2);
  }
  const std::size_t start = quoted_input_start(message);
  if (start == std::string_view::npos) return printable(message);
  // The closing quote: before "; expected" and a token name, which are short, or at the end.
  constexpr std::size_t kLongestTail = 64;
  // Searching only the last 64 bytes, and not before the input, keeps a "'; expected " early in a
  // long input from being taken for its end. With a message of 1000 bytes and start at 80, the
  // search begins at 936.
  std::size_t end = message.find(
      "'; expected ",
      std::max(start, message.size() > kLongestTail ? message.size() - kLongestTail : 0));
  // With no expected token named, the message's last character is taken as the closing quote.
  if (end == std::string_view::npos) end = message.size() - 1;
  // A message that stops right after the marker has start equal to its size and end one less; the
  // subtraction below would then wrap round.
  if (end < start) return printable(message);
  const std::string_view read = message.substr(start, end - start);
  // Cut before escaping, so the limit applies to the input's own bytes. The ellipsis is added
  // outside printable, which would escape it, and the tail from `end` brings back the closing
  // quote.
  const std::string_view kept = echoed_prefix(read);
  return printable(message.substr(0, start)) + printable(kept) +
         (kept.size() < read.size() ? "…" : "") + printable(message.substr(end));
}

std::string_view path_of(std::string_view target) {
  // Without a '?' find gives npos, and substr then keeps the whole target.
  return target.substr(0, target.find('?'));
}

}  // namespace

// The path is compared before the method counts, so a known path with a wrong method gives 405 and
// an unknown one 404. The `allow` views point at string literals and so outlive the match.
RouteMatch match_route(std::string_view method, std::string_view target, bool via_unix_socket) {
  const std::string_view path = path_of(target);
  const bool get_like = method == "GET" || method == "HEAD";
  const auto get_route = [&](Route route) {
    RouteMatch match;
    if (get_like) {
      match.route = route;
    } else {
      match.status = 405;
      match.allow = "GET,HEAD";
    }
    return match;
  };
  if (path == "/health") return get_route(Route::Health);
  if (path == "/.well-known/orvoservice.json") return get_route(Route::Manifest);
  if (path == "/openrpc.json") return get_route(Route::OpenRpc);
  if (path == "/events.schema.json") return get_route(Route::EventsSchema);
  // Other devices reach the TCP listener; the server's inner figures are for the operator, who
  // scrapes them on the host.
  if (path == "/metrics" && via_unix_socket) return get_route(Route::Metrics);
  // Its reasons are the database's own errors, which no client is shown.
  if (path == "/ready" && via_unix_socket) return get_route(Route::Ready);
  if (path == "/rpc") {
    RouteMatch match;
    if (method == "POST") {
      match.route = Route::Rpc;
    } else {
      match.status = 405;
      match.allow = "POST";
    }
    return match;
  }
  if (path.starts_with(kAttachmentPrefix)) {
    const std::string_view id = path.substr(kAttachmentPrefix.size());
    // An empty id or one with a further slash, as in "/api/attachment/a/b", falls through to the
    // 404. The id is taken as it stands in the target, without percent-decoding.
    if (!id.empty() && id.find('/') == std::string_view::npos) {
      RouteMatch match = get_route(Route::AttachmentDownload);
      // Set even when the method was refused, so `route` must be looked at first. It is a copy,
      // independent of the request's buffer.
      match.attachment_id = std::string(id);
      return match;
    }
  }
  RouteMatch match;
  match.status = 404;
  return match;
}

RouteMatch match_metrics_route(std::string_view method, std::string_view target) {
  const std::string_view path = path_of(target);
  if (path == "/health" || path == "/ready" || path == "/metrics") {
    // The paths are filtered first because passing true for the Unix socket would otherwise open
    // the other routes here too, /rpc among them.
    return match_route(method, target, true);
  }
  RouteMatch match;
  match.status = 404;
  return match;
}

bool is_json_content_type(std::string_view content_type) {
  // "Application/JSON ; charset=utf-8" loses its parameters, then the blank before the semicolon,
  // then its capitals, and is compared as "application/json".
  const std::string essence = lower(trim(content_type.substr(0, content_type.find(';'))));
  const auto slash = essence.find('/');
  if (slash == std::string::npos || essence.substr(0, slash) != "application") return false;
  // A view into `essence`: substr on the string itself would make a temporary that the view
  // outlived.
  const std::string_view subtype = std::string_view(essence).substr(slash + 1);
  // The size check refuses a bare "+json", which has nothing before the suffix.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

Answer answer_document(Route route, const AppState& state) {
  switch (route) {
    case Route::Health:
      return json_answer(
          compact({{"service", "orvo_roduzoriri"}, {"status", "ok"}, {"version", kVersion}}));
    case Route::Manifest:
      // The JSON library makes an object of a list whose elements are all pairs led by a string;
      // the capabilities, being bare strings, become an array.
      return json_answer(compact({
          {"auth_mode", state.dev_mode ? "dev" : "proxy"},
          {"capabilities",
           {"chat", "threads", "attachments", "search", "federation", "activity_log"}},
          {"description",
           "Orvo Roduzoriri peer-to-peer support and ticketing platform RPC service"},
          {"name", "orvo_roduzoriri"},
          {"protocol", "openrpc"},
          {"socket", "rpc"},
          {"title", "Orvo Roduzoriri Server"},
          {"version", kVersion},
      }));
    case Route::OpenRpc:
      return json_answer(compact(parse_discovery_document(embedded_openrpc_text())));
    case Route::EventsSchema:
      return json_answer(compact(events_schema_document()));
    default:
      return {404, {}, {}, {}, {}};
  }
}

namespace {

Answer readiness_answer(const Readiness::Outcome& outcome) {
  return outcome.ready ? text_answer(200, "ready") : text_answer(503, outcome.reason);
}

}  // namespace

Answer answer_ready(AppState& state, std::chrono::steady_clock::time_point now) {
  return readiness_answer(
      state.readiness.check(now, [&state] { return probe_database_writes(*state.db); }));
}

std::optional<Answer> answer_ready_known(const AppState& state,
                                         std::chrono::steady_clock::time_point now) {
  const auto outcome = state.readiness.known(now);
  if (!outcome) return std::nullopt;
  return readiness_answer(*outcome);
}

Answer answer_metrics(const AppState& state) {
  return {200, std::string(metrics::kExpositionContentType), render_metrics_page(state), {}, {}};
}

namespace {

// Answers the body's own faults, or hands back the parsed call.
std::variant<Answer, json> read_rpc_body(const RpcRequest& request) {
  // The type is checked before the size, so a body that is both too long and of the wrong type is
  // answered 415.
  if (!is_json_content_type(request.content_type)) {
    return text_answer(415, "Expected request with `Content-Type: application/json`");
  }
  if (request.body_too_large) {
    return text_answer(413, "Failed to buffer the request body: length limit exceeded");
  }
  // The first attempt takes the body parsed beforehand; another one parses it again.
  auto taken =
      request.parsed != nullptr ? std::exchange(*request.parsed, std::nullopt) : std::nullopt;
  // The parsed document is moved on to the pipeline and cannot be used twice, so `request.body`
  // must stay valid until the last attempt is over.
  ParsedBody parsed = taken ? std::move(*taken) : parse_call_body(request.body);
  if (parsed.too_deep) {
    return text_answer(400, "Failed to parse the request body as JSON: nesting too deep");
  }
  if (!parsed.document) {
    // A syntax error, or a number beyond the range of a double ("1e999"), which the parser
    // reports as out_of_range.
    return text_answer(
        400, "Failed to parse the request body as JSON: " + parse_error_detail(parsed.parse_error));
  }
  return std::move(*parsed.document);
}

// How long a read may hold an I/O thread before it moves to a pool thread.
constexpr std::chrono::microseconds kWaitFreeBudget{500};

}  // namespace

// A coroutine that keeps references: the caller must hold the state, request and attempt until it
// has finished.
boost::asio::awaitable<Answer> answer_rpc(AppState& state, const RpcRequest& request,
                                          RpcAttempt& attempt) {
  auto body = read_rpc_body(request);
  if (auto* answer = std::get_if<Answer>(&body)) co_return std::move(*answer);
  co_return json_answer(co_await handle_rpc(state, request.headers, request.transport,
                                            std::move(std::get<json>(body)), request.body.size(),
                                            attempt));
}

boost::asio::awaitable<std::optional<Answer>> answer_rpc_without_waiting(AppState& state,
                                                                         const RpcRequest& request,
                                                                         RpcAttempt& attempt) {
  auto body = read_rpc_body(request);
  // A faulty body gets its final answer here; only a call the pipeline gave up on yields nothing
  // and needs answer_rpc.
  if (auto* answer = std::get_if<Answer>(&body)) co_return std::move(*answer);
  auto response = co_await handle_rpc_without_waiting(
      state, request.headers, request.transport, std::move(std::get<json>(body)),
      request.body.size(), attempt, kWaitFreeBudget);
  if (!response) co_return std::nullopt;
  co_return json_answer(std::move(*response));
}

Answer answer_unrouted(const RouteMatch& match) {
  return {match.status, {}, {}, match.allow, {}};
}

Answer answer_stopping() {
  return text_answer(503, "The server is stopping");
}

}  // namespace orvo::http
