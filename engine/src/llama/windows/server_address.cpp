// llama-server on Windows listens on a free loopback port. Any local program can reach such a
// port, so the server takes requests only with a key made for this start (handed to the child in
// its environment, never on its command line, which other programs can read), and the health
// answer counts only when every listener on that port is the child itself: a program that took
// the port first would otherwise receive the dictations and choose the text that is pasted.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "llama/server_address.hpp"
#include "murla/core/uuid.hpp"
#include "murla/engine/llama/free_port.hpp"

namespace murla::engine::detail {
namespace {

constexpr std::size_t kKeyBytes = 32;

}  // namespace

Result<std::vector<unsigned long>> listeners_of(std::uint16_t port) {
  std::vector<unsigned long> owners;
  for (const ULONG family : {ULONG(AF_INET), ULONG(AF_INET6)}) {
    std::vector<unsigned char> table;
    DWORD size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // The table can grow between asking its size and reading it (every connection on the
    // machine counts; under Wine the host's): room to spare, and a few more tries.
    for (int attempt = 0; attempt < 10 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
      if (attempt > 0) size += size / 4 + 4096;
      table.resize(size);
      rc = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                               TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (rc != NO_ERROR) return std::unexpected(io_error(std::error_code(static_cast<int>(rc), std::system_category())));
    if (family == AF_INET) {
      const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
      for (DWORD i = 0; i < rows->dwNumEntries; ++i)
        if (ntohs(static_cast<u_short>(rows->table[i].dwLocalPort)) == port) owners.push_back(rows->table[i].dwOwningPid);
    } else {
      const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
      for (DWORD i = 0; i < rows->dwNumEntries; ++i)
        if (ntohs(static_cast<u_short>(rows->table[i].dwLocalPort)) == port) owners.push_back(rows->table[i].dwOwningPid);
    }
  }
  return owners;
}

Result<ServerAddress> new_server_address(const std::filesystem::path&) {
  auto port = free_loopback_port();
  if (!port) return std::unexpected(port.error());
  std::array<std::uint8_t, kKeyBytes> bytes{};
  if (!system_random(bytes)) return std::unexpected(Error("fikk ikke laget en nøkkel til llama-server"));
  std::string key;
  for (std::uint8_t b : bytes) key += fmt::format("{:02x}", b);

  ServerAddress address;
  address.listen_args = {"--host", "127.0.0.1", "--port", std::to_string(*port)};
  address.environment = {"LLAMA_API_KEY=" + key};
  address.endpoint.base_url = fmt::format("http://127.0.0.1:{}", *port);
  address.endpoint.via.bearer_key = std::move(key);
  return address;
}

Result<void> check_answered_by(const ServerAddress& address, std::int64_t pid) {
  const std::string& url = address.endpoint.base_url;
  const auto port = static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
  auto owners = listeners_of(port);
  if (!owners) return std::unexpected(owners.error());
  // Process 0 is no program's: it is how a system that does not track owners (Wine) reports them.
  const bool another =
      std::ranges::any_of(*owners, [&](unsigned long owner) { return owner != 0 && owner != static_cast<unsigned long>(pid); });
  if (owners->empty() || another)
    return std::unexpected(Error(fmt::format("et annet program lytter på porten til llama-server ({})", port)));
  return {};
}

}  // namespace murla::engine::detail
