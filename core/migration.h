// The migration task: moves the running tunnel to the new network path within a deadline that
// repeated path changes do not extend.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>

#include "core/transport.h"

namespace veskar {

// How long a migration may take from the first path change.
constexpr std::chrono::milliseconds kMigrationWindow{1500};

// True only when migrate() completed without error before `deadline`; the unfinished operation
// is abandoned at the deadline.
asio::awaitable<bool> run_migration(std::shared_ptr<Migrator> migrator,
                                    std::chrono::steady_clock::time_point deadline);

}  // namespace veskar
