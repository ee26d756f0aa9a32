#include "zorvane_container/parallel_frame_compressor.hpp"

#include <fcntl.h>
#include <lz4hc.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "lib/base/unique_fd.hpp"
#include "zorvane_container/file_io.hpp"
#include "zorvane_container/lz4_frame.hpp"

namespace zorvane {
namespace {

using engine::RuntimeError;

constexpr std::size_t kBlockSize = lz4_frame::kBlockInput;
// The history a linked block may refer to.
constexpr std::size_t kWindow = 64 * 1024;
// A block header: the block's length, with this bit set when the block is stored raw.
constexpr std::size_t kBlockHeaderSize = 4;
constexpr std::uint32_t kRawBlockFlag = 0x80000000u;

void put_le32(std::byte* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::byte>(value >> (8 * i));
}

struct StreamDeleter {
  void operator()(LZ4_streamHC_t* stream) const { LZ4_freeStreamHC(stream); }
};

// An LZ4 stream with the bytes it may refer back to in a buffer of its own: the history (at most
// one window), then the block being compressed, contiguous as LZ4's frame compressor keeps them.
// After a full block the stream can go on with the next block of the same frame, which finds
// the same matches in the block's 64 KiB that a stream loading them as its dictionary would, so
// the tables of those 64 KiB are not built again.
struct LinkedStream {
  std::unique_ptr<LZ4_streamHC_t, StreamDeleter> stream{LZ4_createStreamHC()};
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kWindow + kBlockSize);
  std::uint64_t next_block = 0;  // the block of its frame that it can go on with

  LinkedStream() {
    if (!stream) throw std::bad_alloc();
  }
};

// Compresses `size` bytes at the end of the stream's buffer (after its history), as LZ4's frame
// compressor does for a linked block: the same level, the same output limit (one byte less than
// the block, so that a block that does not shrink fails), and the block stored raw when it fails
// or does not shrink. Writes the block header and block into `out` (room for a raw block) and
// returns the bytes written, and whether the block was compressed.
std::pair<std::size_t, bool> compress_in_stream(LinkedStream& linked, std::size_t history, int size,
                                                std::byte* out) {
  const char* source = linked.buffer.get() + history;
  std::byte* data = out + kBlockHeaderSize;
  const int compressed = LZ4_compress_HC_continue(linked.stream.get(), source,
                                                  reinterpret_cast<char*>(data), size, size - 1);
  if (compressed <= 0 || compressed >= size) {
    put_le32(out, static_cast<std::uint32_t>(size) | kRawBlockFlag);
    std::memcpy(data, source, static_cast<std::size_t>(size));
    return {kBlockHeaderSize + static_cast<std::size_t>(size), false};
  }
  put_le32(out, static_cast<std::uint32_t>(compressed));
  return {kBlockHeaderSize + static_cast<std::size_t>(compressed), true};
}

// Compresses block `index` of a frame: input[window, end) with input[0, window) (the 64 KiB
// before it) as the history it may refer to. With `goes_on`, `linked` compressed block
// index − 1 of the same frame last and takes only the block; otherwise it starts afresh with the
// window as its dictionary. Afterwards next_block is index + 1 when the stream holds the block
// as the history of the next one (the block was full and compressed), else 0.
std::size_t compress_linked_block(LinkedStream& linked, bool goes_on, std::uint64_t index,
                                  std::span<const std::byte> input, std::size_t window,
                                  std::byte* out) {
  const int size = static_cast<int>(input.size() - window);
  char* buffer = linked.buffer.get();
  std::size_t history;
  if (goes_on) {
    history = kWindow;  // the previous block, which is this block's window
    std::memcpy(buffer + history, input.data() + window, static_cast<std::size_t>(size));
  } else {
    // A fully initialised stream at the frame's level (as LZ4's frame API starts a frame with);
    // loading the window as the dictionary keeps the level and indexes every window position.
    history = window;
    std::memcpy(buffer, input.data(), input.size());
    LZ4_initStreamHC(linked.stream.get(), sizeof(LZ4_streamHC_t));
    LZ4_resetStreamHC_fast(linked.stream.get(), lz4_frame::preferences().compressionLevel);
    if (window > 0) LZ4_loadDictHC(linked.stream.get(), buffer, static_cast<int>(window));
  }
  const auto [written, compressed] = compress_in_stream(linked, history, size, out);
  linked.next_block = 0;
  if (compressed && static_cast<std::size_t>(size) == kBlockSize) {
    // Keeps the block as the window of the next one, at the start of the buffer: LZ4 moves it
    // there and keeps its tables.
    if (LZ4_saveDictHC(linked.stream.get(), buffer, static_cast<int>(kWindow)) ==
        static_cast<int>(kWindow)) {
      linked.next_block = index + 1;
    }
  }
  return written;
}

// One block on its way: its input (the window, then the block), then its header and data.
struct Block {
  std::uint64_t index = 0;  // in the frame
  std::vector<std::byte> input;
  std::size_t window = 0;
  std::vector<std::byte> output;
  std::size_t output_size = 0;
  bool done = false;
  std::optional<RuntimeError> error;
};

// What the producer and the frame's chain task share, under `mutex`: the blocks waiting for the
// chain, whether its task is out, the wake-up through which the task tells the producer that a
// block is done, and whether the compressor is gone.
struct BlockSync {
  std::mutex mutex;
  std::condition_variable changed;
  bool abandoned = false;  // the compressor is gone
  // Blocks queued for the chain and not yet taken by its task, in frame order.
  std::deque<std::shared_ptr<Block>> chain;
  bool chain_out = false;  // a task of the chain is queued or running
  // The frame's stream: only the chain's task (one at a time) uses it, outside the lock.
  std::unique_ptr<LinkedStream> stream;
};

struct XxhDeleter {
  void operator()(XXH32_state_t* state) const { XXH32_freeState(state); }
};

// Compresses one block of the chain with the frame's stream, which goes on from the block
// before it when it compressed that one as a full block, and else loads the block's window.
std::optional<RuntimeError> compress_block(BlockSync& sync, Block& block) {
  try {
    if (!sync.stream) sync.stream = std::make_unique<LinkedStream>();
    LinkedStream& linked = *sync.stream;
    const bool goes_on = block.index > 0 && linked.next_block == block.index;
    block.output.resize(kBlockHeaderSize + kBlockSize);
    block.output_size = compress_linked_block(linked, goes_on, block.index, block.input,
                                              block.window, block.output.data());
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return RuntimeError::processing_failed("out of memory compressing a frame block");
  }
}

// The chain's task: takes the frame's queued blocks one after the other, in order, until none
// is left (blocks queued meanwhile included), and marks each done. Once the compressor is gone
// or a stop is requested, the blocks it takes are not compressed.
void run_chain(BlockSync& sync, const std::stop_token& stop) {
  for (;;) {
    std::shared_ptr<Block> block;
    bool skip;
    {
      std::lock_guard lock(sync.mutex);
      if (sync.chain.empty()) {
        sync.chain_out = false;
        return;
      }
      block = std::move(sync.chain.front());
      sync.chain.pop_front();
      skip = sync.abandoned;
    }
    std::optional<RuntimeError> error = skip || stop.stop_requested()
                                            ? std::optional(RuntimeError::cancelled())
                                            : compress_block(sync, *block);
    {
      std::lock_guard lock(sync.mutex);
      block->error = std::move(error);
      block->done = true;
    }
    sync.changed.notify_all();
  }
}

}  // namespace

struct ParallelFrameCompressor::State {
  BlockExecutor* executor = nullptr;
  std::stop_token stop;
  std::size_t max_in_flight = 0;
  // Blocks queued for the chain before a task is posted for it (when none is out): half the
  // blocks in flight, so that a task compresses a run of the frame's blocks with its tables in
  // the thread's caches, while the producer has room for as many more.
  std::size_t gather = 1;
  engine::UniqueFd file;
  std::unique_ptr<XXH32_state_t, XxhDeleter> checksum;
  std::shared_ptr<BlockSync> sync = std::make_shared<BlockSync>();
  // Queued, running or finished blocks not yet written, oldest first (under sync->mutex only
  // their `done`, `error` and output; the deque itself is the producer's).
  std::deque<std::shared_ptr<Block>> pending;
  std::vector<std::vector<std::byte>> spare;  // input buffers of written blocks, for reuse
  std::vector<std::byte> current;             // the window, then the block being filled
  std::size_t window = 0;
  std::vector<std::byte> output;
  std::size_t output_used = 0;
  std::uint64_t length = 0;
  std::uint64_t content = 0;
  std::uint64_t blocks_submitted = 0;

  ~State() {
    if (!sync) return;
    {
      std::lock_guard lock(sync->mutex);
      sync->abandoned = true;
    }
  }

  std::expected<void, RuntimeError> append(std::span<const std::byte> bytes) {
    if (output.size() - output_used < bytes.size()) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (bytes.size() > output.size()) return write_all(file.get(), bytes);
    std::copy(bytes.begin(), bytes.end(),
              output.begin() + static_cast<std::ptrdiff_t>(output_used));
    output_used += bytes.size();
    return {};
  }

  std::expected<void, RuntimeError> flush() {
    auto written = write_all(file.get(), std::span(output).first(output_used));
    output_used = 0;
    return written;
  }

  // Writes the finished blocks at the front of `pending`, in order.
  std::expected<void, RuntimeError> write_finished() {
    while (!pending.empty()) {
      std::shared_ptr<Block> block = pending.front();
      {
        std::lock_guard lock(sync->mutex);
        if (!block->done) return {};
        if (block->error) return std::unexpected(*block->error);
      }
      pending.pop_front();
      const auto bytes = std::span(block->output).first(block->output_size);
      if (auto appended = append(bytes); !appended) return appended;
      length += bytes.size();
      if (spare.size() < max_in_flight) spare.push_back(std::move(block->input));
    }
    return {};
  }

  // Writes finished blocks until fewer than `limit` are pending, running queued tasks (of any
  // frame) while the oldest is not finished.
  std::expected<void, RuntimeError> drain(std::size_t limit) {
    for (;;) {
      if (auto written = write_finished(); !written) return written;
      if (pending.size() < limit) return {};
      if (auto started = start_chain(1); !started) return started;
      if (executor->run_one()) continue;
      std::unique_lock lock(sync->mutex);
      Block& oldest = *pending.front();
      sync->changed.wait(lock, [&] { return oldest.done; });
    }
  }

  // Posts a task for the chain unless one is out or fewer than `least` (at least one) blocks are
  // queued for it.
  std::expected<void, RuntimeError> start_chain(std::size_t least) {
    {
      std::lock_guard lock(sync->mutex);
      if (sync->chain_out || sync->chain.size() < least) return {};
      sync->chain_out = true;
    }
    try {
      executor->post([sync = sync, stop = stop] { run_chain(*sync, stop); });
    } catch (const std::bad_alloc&) {
      std::lock_guard lock(sync->mutex);
      sync->chain_out = false;
      return std::unexpected(RuntimeError::processing_failed("out of memory queueing a block"));
    }
    return {};
  }

  // Queues the block in `current` and starts the next one with it as its window.
  std::expected<void, RuntimeError> submit() {
    if (stop.stop_requested()) return std::unexpected(RuntimeError::cancelled());
    if (auto drained = drain(max_in_flight); !drained) return drained;
    std::vector<std::byte> next;
    if (!spare.empty()) {
      next = std::move(spare.back());
      spare.pop_back();
    }
    // The next block's window is the last 64 KiB before it; the buffer has room for the block.
    const std::size_t keep = std::min(kWindow, current.size());
    next.reserve(kWindow + kBlockSize);
    next.assign(current.end() - static_cast<std::ptrdiff_t>(keep), current.end());

    auto block = std::make_shared<Block>();
    block->index = blocks_submitted++;
    block->input = std::move(current);
    block->window = window;
    pending.push_back(block);
    current = std::move(next);
    window = keep;
    {
      // The chain's task, if one is out, takes the block straight after the one before it.
      std::lock_guard lock(sync->mutex);
      sync->chain.push_back(std::move(block));
    }
    return start_chain(gather);
  }

  std::expected<void, RuntimeError> update(std::span<const std::byte> bytes) {
    if (XXH32_update(checksum.get(), bytes.data(), bytes.size()) != XXH_OK) {
      return std::unexpected(RuntimeError::processing_failed("content checksum failed"));
    }
    content += bytes.size();
    while (!bytes.empty()) {
      const std::size_t take = std::min(bytes.size(), window + kBlockSize - current.size());
      current.insert(current.end(), bytes.begin(),
                     bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      if (current.size() == window + kBlockSize) {
        if (auto submitted = submit(); !submitted) return submitted;
      }
    }
    return {};
  }

  std::expected<std::uint64_t, RuntimeError> finish() {
    if (current.size() > window) {
      if (auto submitted = submit(); !submitted) return std::unexpected(submitted.error());
    }
    if (auto drained = drain(1); !drained) return std::unexpected(drained.error());
    std::array<std::byte, 8> end{};  // the end mark (a block of length 0), then the checksum
    put_le32(end.data() + 4, XXH32_digest(checksum.get()));
    if (auto appended = append(end); !appended) return std::unexpected(appended.error());
    length += end.size();
    if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
    if (file.close() != 0) return os_error(errno);
    return length;
  }
};

ParallelFrameCompressor::ParallelFrameCompressor(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
ParallelFrameCompressor::ParallelFrameCompressor(ParallelFrameCompressor&&) noexcept = default;
ParallelFrameCompressor& ParallelFrameCompressor::operator=(ParallelFrameCompressor&&) noexcept =
    default;
ParallelFrameCompressor::~ParallelFrameCompressor() = default;

std::expected<ParallelFrameCompressor, RuntimeError> ParallelFrameCompressor::create(
    const std::filesystem::path& frame_path, BlockExecutor& executor, std::stop_token stop,
    std::size_t max_blocks_in_flight) {
  auto state = std::make_unique<State>();
  state->executor = &executor;
  state->stop = std::move(stop);
  state->max_in_flight = std::max<std::size_t>(max_blocks_in_flight, 1);
  state->gather = std::max<std::size_t>(state->max_in_flight / 2, 1);
  state->checksum.reset(XXH32_createState());
  if (!state->checksum || XXH32_reset(state->checksum.get(), 0) != XXH_OK) {
    return std::unexpected(RuntimeError::processing_failed("content checksum failed"));
  }
  state->file.reset(::open(frame_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!state->file) return os_error(errno);
  state->output.resize(kOutputFlushSize);
  state->current.reserve(kWindow + kBlockSize);

  // The frame header exactly as LZ4's frame API writes it for these settings.
  auto context = lz4_frame::create_context();
  if (!context) return std::unexpected(context.error());
  const LZ4F_preferences_t preferences = lz4_frame::preferences();
  std::array<std::byte, LZ4F_HEADER_SIZE_MAX> header{};
  const std::size_t header_size =
      LZ4F_compressBegin(context->get(), header.data(), header.size(), &preferences);
  if (LZ4F_isError(header_size)) return lz4_frame::error(header_size);
  if (auto appended = state->append(std::span(header).first(header_size)); !appended) {
    return std::unexpected(appended.error());
  }
  state->length = header_size;
  return ParallelFrameCompressor(std::move(state));
}

std::expected<void, RuntimeError> ParallelFrameCompressor::update(
    std::span<const std::byte> bytes) {
  return state_->update(bytes);
}

std::expected<std::uint64_t, RuntimeError> ParallelFrameCompressor::finish() {
  return state_->finish();
}

std::uint64_t ParallelFrameCompressor::content_size() const { return state_->content; }

}  // namespace zorvane
