#pragma once
// BGRx -> I420 with BT.601 limited-range integer formulas, nearest-sample scaling through precomputed tables,
// row bands shared out among the caller and up to three long-lived helper threads. A vector kernel is chosen by the processor's features at run time; the
// scalar kernel gives the same bytes.
#include <cstddef>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace kiv::encode {

inline constexpr unsigned kConversionMaxThreads = 4;

enum class ConvertKernel { scalar, avx2, avx512 };

// The fastest kernel this processor runs.
ConvertKernel best_convert_kernel();
// Every kernel this processor runs, scalar first.
std::vector<ConvertKernel> available_convert_kernels();
const char* kernel_name(ConvertKernel k);

// Processors this process may run on (its affinity), or 0 when it cannot be told.
unsigned processor_count();

// Source sampling of one encoder: which source pixel feeds each output column and row.
struct ScaleTables {
  std::uint32_t capture_width = 0;
  std::uint32_t capture_height = 0;
  std::uint32_t encode_width = 0;           // even, >= 2
  std::uint32_t encode_height = 0;          // even, >= 2
  std::vector<std::size_t> column_offsets;  // byte offset within a source row, per output column
  std::vector<std::size_t> row_indices;     // source row, per output row
  bool columns_contiguous = false;          // column_offsets[j] == 4 j for every j

  static ScaleTables make(std::uint32_t capture_width, std::uint32_t capture_height, std::uint32_t encode_width,
                          std::uint32_t encode_height);
  // Bytes a source with this row stride must hold: (rows - 1) x stride + columns x 4, with a zero side counted as 1.
  // 0 when that does not fit in 64 bits.
  std::uint64_t needed_bytes(std::size_t stride) const;
};

// The I420 planes of an encode size, packed in one buffer: Y (w x h), then U and V ((w/2) x (h/2) each).
struct I420Planes {
  std::uint8_t* y;
  std::uint8_t* u;
  std::uint8_t* v;
  std::uint32_t width;
  std::uint32_t height;
  static I420Planes of(std::span<std::uint8_t> buffer, std::uint32_t width, std::uint32_t height);
};

// Per-thread gather rows for a scaled source, made once per encoder.
class ConvertScratch {
 public:
  void prepare(std::uint32_t encode_width, unsigned threads);
  std::uint8_t* rows(unsigned band);  // two rows of encode_width BGRx pixels

 private:
  std::size_t row_bytes_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// Helper threads of one encoder's conversion, started at the first picture that uses them and ended with the
// object. The work of a picture is cut into small chunks that the caller and the helpers take in turn, so a
// helper the scheduler wakes late finds the work done instead of holding the picture back. A helper that is
// preempted while it holds a chunk still does: so the jobs are timed, and unless the shared ones are a tenth
// faster on average than the caller's own the jobs run on the caller alone. The kind not preferred is tried again
// after kFirstProbeGap jobs, a gap that doubles (up to kLastProbeGap) each time the try confirms the choice, so
// that a change of the machine's load is seen and a busy machine rarely pays for a shared try. On a busy machine
// the median job so takes about the time of one thread; the mean stays above it (a shared try that meets a
// preempted helper, and the job after it that fetches the picture back from the helpers' caches).
class ConvertWorkers {
 public:
  // `helpers` threads besides the caller (0..kConversionMaxThreads - 1).
  explicit ConvertWorkers(unsigned helpers);
  ~ConvertWorkers();
  ConvertWorkers(const ConvertWorkers&) = delete;
  ConvertWorkers& operator=(const ConvertWorkers&) = delete;

  static constexpr std::uint64_t kFirstProbeGap = 16;
  static constexpr std::uint64_t kLastProbeGap = 512;

  unsigned helpers() const { return helpers_; }
  // Whether the last job ran on the caller alone.
  bool last_alone() const { return last_alone_; }
  // Calls task(chunk, slot) for every chunk in [0, chunks) and returns when all calls have returned. Slot 0 is
  // the caller, 1..helpers() the helper threads; no two calls at a time share a slot.
  void run(std::size_t chunks, const std::function<void(std::size_t, unsigned)>& task);

 private:
  void helper_loop(unsigned slot);
  void drain(unsigned slot);
  void run_shared(std::size_t chunks, const std::function<void(std::size_t, unsigned)>& task);

  unsigned helpers_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::uint64_t generation_ = 0;  // of the job now open
  bool open_ = false;             // helpers may join the job
  bool quit_ = false;
  unsigned active_ = 0;  // helpers inside the job
  const std::function<void(std::size_t, unsigned)>* task_ = nullptr;
  std::size_t chunks_ = 0;
  std::atomic<std::size_t> next_{0};
  // Used by the caller only: jobs run so far, the moving means of a job's time (ns; 0 = none yet), the next try.
  std::uint64_t jobs_ = 0;
  double alone_ns_ = 0;
  double shared_ns_ = 0;
  bool last_alone_ = false;
  std::uint64_t probe_gap_ = kFirstProbeGap;
  std::uint64_t next_probe_ = kFirstProbeGap;
};

// Converts the whole picture. `src` must hold tables.needed_bytes(stride) bytes (the caller checks). With
// `workers` null the caller converts alone; `scratch` must be prepared for 1 + workers->helpers() threads.
void convert_picture(const ScaleTables& tables, const std::uint8_t* src, std::size_t stride, I420Planes out,
                     ConvertKernel kernel, ConvertScratch& scratch, ConvertWorkers* workers);

// One output row pair from two rows of `pixels` contiguous BGRx pixels (`pixels` even).
void convert_row_pair_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
                             std::uint8_t* u, std::uint8_t* v, std::size_t pixels);
void convert_row_pair(ConvertKernel kernel, const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                      std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, std::size_t pixels);

}  // namespace kiv::encode
