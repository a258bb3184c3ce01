// A stand-in for the sibling proxy, for tests: answers JSON-RPC users.list over HTTP/1.1 on
// $ORVO_SOCKET_DIR/orvo_proxy/rpc.sock from a fixture file, or misbehaves on request.
//
//   stand_in_proxy --users FILE [--record FILE] [MODE] [--drop-field NAME]...
//
// FILE holds the JSON array of users returned as {"users": FILE}. MODE is one of
//   --stall        accept and read the request, never answer
//   --hang-up      read the request, close the connection without answering
//   --error        answer a JSON-RPC error object
//   --http-404     answer 404 Not Found to everything
//   --slow-ms N    answer normally but one byte every N milliseconds
// --drop-field removes a member from every user. --record appends one JSON line per request
// (method, target, content_type, host, body) before answering, so tests can check what the
// client sent. Plain POSIX on purpose: it shares no HTTP code with the client it exercises.
// Runs until killed.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

enum class Mode { Normal, Stall, HangUp, Error, Http404, Slow };

struct Config {
  json users = json::array();
  std::string record_path;
  Mode mode = Mode::Normal;
  int slow_ms = 0;
  std::vector<std::string> drop_fields;
};

struct Request {
  std::string method;
  std::string target;
  std::string content_type;
  std::string host;
  std::string body;
};

std::mutex record_mutex;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool read_more(int fd, std::string& data) {
  char chunk[4096];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  data.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Reads one request; nullopt when the peer closes first (the readiness and connect probes do).
std::optional<Request> read_request(int fd) {
  std::string data;
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(fd, data)) return std::nullopt;
  }
  Request request;
  std::istringstream head(data.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream request_line(line);
  request_line >> request.method >> request.target;
  std::size_t length = 0;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(line.substr(0, colon));
    const std::string value = trim(line.substr(colon + 1));
    if (name == "content-length") length = std::stoul(value);
    if (name == "content-type") request.content_type = value;
    if (name == "host") request.host = value;
  }
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    if (!read_more(fd, request.body)) return std::nullopt;
  }
  return request;
}

void record(const Config& config, const Request& request) {
  if (config.record_path.empty()) return;
  const json line{{"method", request.method},
                  {"target", request.target},
                  {"content_type", request.content_type},
                  {"host", request.host},
                  {"body", request.body}};
  std::lock_guard lock(record_mutex);
  std::ofstream out(config.record_path, std::ios::app);
  out << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

void send_all(int fd, const std::string& bytes, int pause_ms) {
  const std::size_t step = pause_ms > 0 ? 1 : bytes.size();
  for (std::size_t sent = 0; sent < bytes.size(); sent += step) {
    if (::send(fd, bytes.data() + sent, std::min(step, bytes.size() - sent), MSG_NOSIGNAL) < 0) {
      return;
    }
    if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
}

std::string http_response(int status, const std::string& reason, const std::string& type,
                          const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

json rpc_error(const json& id, int code, const std::string& message, json data = nullptr) {
  json error{{"code", code}, {"message", message}};
  if (!data.is_null()) error["data"] = std::move(data);
  return json{{"jsonrpc", "2.0"}, {"error", std::move(error)}, {"id", id}};
}

std::string answer(const Config& config, const Request& request) {
  if (config.mode == Mode::Http404 || request.target != "/rpc" || request.method != "POST") {
    return http_response(404, "Not Found", "text/plain", "no route for " + request.target);
  }
  json call;
  try {
    call = json::parse(request.body);
  } catch (const json::exception&) {
    return http_response(200, "OK", "application/json",
                         rpc_error(nullptr, -32700, "Parse error").dump());
  }
  const json id = call.value("id", json());
  json reply;
  if (call.value("method", "") != "users.list") {
    reply = rpc_error(id, -32601, "Method not found");
  } else if (config.mode == Mode::Error) {
    reply = rpc_error(id, -32001, "directory offline", {{"retry_after", 5}});
  } else {
    json users = config.users;
    for (auto& user : users) {
      if (!user.is_object()) continue;
      for (const auto& field : config.drop_fields) user.erase(field);
    }
    reply = {{"jsonrpc", "2.0"}, {"result", {{"users", std::move(users)}}}, {"id", id}};
  }
  return http_response(200, "OK", "application/json",
                       reply.dump(-1, ' ', false, json::error_handler_t::replace));
}

void serve(int fd, const Config& config) {
  if (const auto request = read_request(fd)) {
    record(config, *request);
    if (config.mode == Mode::Stall) {
      // Hold the connection until the client gives up.
      std::string ignored;
      while (read_more(fd, ignored)) ignored.clear();
    } else if (config.mode != Mode::HangUp) {
      send_all(fd, answer(config, *request), config.mode == Mode::Slow ? config.slow_ms : 0);
    }
  }
  ::close(fd);
}

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "stand_in_proxy: " << problem << "\n";
  std::exit(2);
}

Config parse_args(int argc, char** argv) {
  Config config;
  std::string users_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--users") {
      users_path = value();
    } else if (arg == "--record") {
      config.record_path = value();
    } else if (arg == "--drop-field") {
      config.drop_fields.push_back(value());
    } else if (arg == "--stall") {
      config.mode = Mode::Stall;
    } else if (arg == "--hang-up") {
      config.mode = Mode::HangUp;
    } else if (arg == "--error") {
      config.mode = Mode::Error;
    } else if (arg == "--http-404") {
      config.mode = Mode::Http404;
    } else if (arg == "--slow-ms") {
      config.mode = Mode::Slow;
      config.slow_ms = std::stoi(value());
    } else {
      usage("unknown argument " + arg);
    }
  }
  if (!users_path.empty()) {
    std::ifstream in(users_path);
    if (!in) usage("cannot read " + users_path);
    config.users = json::parse(in);
  }
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  const Config config = parse_args(argc, argv);
  const char* socket_dir = std::getenv("ORVO_SOCKET_DIR");
  if (socket_dir == nullptr) usage("ORVO_SOCKET_DIR must be set");
  const std::filesystem::path dir = std::filesystem::path(socket_dir) / "orvo_proxy";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "rpc.sock").string();
  std::filesystem::remove(path);  // a stale file from a killed predecessor blocks bind

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) usage("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    usage("cannot listen on " + path + ": " + std::strerror(errno));
  }
  ::signal(SIGPIPE, SIG_IGN);

  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(serve, fd, std::cref(config)).detach();
  }
}
