#include "encode/h264_encoder.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace kiv::encode {

namespace {

std::string library_error(int code) {
  switch (code) {
    case cmInitParaError:
      return "cmInitParaError (1)";
    case cmUnknownReason:
      return "cmUnknownReason (2)";
    case cmMallocMemeError:
      return "cmMallocMemeError (3)";
    case cmInitExpected:
      return "cmInitExpected (4)";
    case cmUnsupportedData:
      return "cmUnsupportedData (5)";
    default:
      return "OpenH264 result " + std::to_string(code);
  }
}

std::uint32_t round_side(std::uint32_t side, double scale) {
  double scaled = std::round(static_cast<double>(side) * scale);  // half away from zero
  std::uint32_t v = scaled >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max()
                                           : static_cast<std::uint32_t>(std::max(scaled, 0.0));
  v &= ~1u;
  return v == 0 ? 2 : v;
}

}  // namespace

EncodeSize encode_size_for(std::uint32_t capture_width, std::uint32_t capture_height) {
  const double w = std::max<double>(capture_width, 1.0), h = std::max<double>(capture_height, 1.0);
  const double scale = std::min({kEncodeMaxWidth / w, kEncodeMaxHeight / h, 1.0});
  return {round_side(capture_width, scale), round_side(capture_height, scale)};
}

void SvcEncoderDeleter::operator()(ISVCEncoder* svc) const {
  svc->Uninitialize();
  WelsDestroySVCEncoder(svc);
}

Result<H264Encoder> create_h264_encoder(std::uint32_t capture_width, std::uint32_t capture_height,
                                        std::uint32_t bitrate, std::uint32_t fps, const EncoderOptions& options) {
  const EncodeSize size = encode_size_for(capture_width, capture_height);
  H264Encoder e;
  e.tables_ = ScaleTables::make(capture_width, capture_height, size.width, size.height);
  e.i420_ = os::MappedBytes(std::size_t{size.width} * size.height * 3 / 2);
  e.bitrate_ = bitrate;
  e.fps_ = static_cast<float>(std::clamp(fps, kPipelineFpsMin, kPipelineFpsMax));
  e.processors_ = options.processors ? *options.processors : processor_count();
  e.kernel_ = options.kernel ? *options.kernel : best_convert_kernel();
  // A vector kernel converts 1080p in well under a millisecond and is bound by memory: helpers add nothing but
  // wake-ups and a wait for the last chunk on a busy machine, so it runs alone; the scalar kernel shares the rows.
  const unsigned by_kernel =
      e.kernel_ == ConvertKernel::scalar ? std::clamp(e.processors_, 1u, kConversionMaxThreads) : 1u;
  e.conversion_threads_ = std::clamp(options.conversion_threads.value_or(by_kernel), 1u, kConversionMaxThreads);
  e.scratch_.prepare(size.width, e.conversion_threads_);
  if (e.conversion_threads_ > 1) e.workers_ = std::make_unique<ConvertWorkers>(e.conversion_threads_ - 1);
  e.now_ = options.now ? options.now : [] { return std::chrono::steady_clock::now(); };
  e.created_ = e.now_();
  ISVCEncoder* svc = nullptr;
  int rc = WelsCreateSVCEncoder(&svc);
  if (rc != 0 || svc == nullptr)
    return Error("Failed to initialize OpenH264 encoder: " + library_error(rc != 0 ? rc : cmMallocMemeError));
  e.svc_.reset(svc);
  return e;
}

Result<void> convert_bgrx_frame(H264Encoder& e, std::span<const std::uint8_t> bgrx, std::size_t stride) {
  const std::uint64_t needed = e.tables_.needed_bytes(stride);
  if (needed == 0 || bgrx.size() < needed)
    return make_error("BGRA buffer too small ({} < {})", bgrx.size(),
                      needed == 0 ? std::numeric_limits<std::uint64_t>::max() : needed);
  convert_picture(e.tables_, bgrx.data(), stride, I420Planes::of(e.i420(), e.encode_width(), e.encode_height()),
                  e.kernel_, e.scratch_, e.workers_.get());
  return ok();
}

Result<std::vector<std::uint8_t>> encode_h264_frame(H264Encoder& e) {
  const auto timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(e.now_() - e.created_).count();
  const std::uint32_t w = e.encode_width(), h = e.encode_height();
  if (!e.initialised_) {
    if (std::max(w, h) > 3840 || std::min(w, h) > 2160)
      return Error("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
    if (e.bitrate_ > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
      return make_error("Could not covert value: {}", e.bitrate_);
    SEncParamExt p;
    int rc = e.svc_->GetDefaultParams(&p);
    if (rc != 0) return Error("OpenH264 encode error: " + library_error(rc));
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = static_cast<int>(w);
    p.iPicHeight = static_cast<int>(h);
    p.iTargetBitrate = static_cast<int>(e.bitrate_);
    p.iRCMode = RC_QUALITY_MODE;
    p.fMaxFrameRate = e.fps_;
    p.bEnableFrameSkip = true;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.iMultipleThreadIdc = 0;
    p.bEnableDenoise = false;
    // The conversion writes BT.601 limited-range YUV: say so in the SPS, or decoders (browsers) take BT.709 and
    // the colours shift by 10-15 levels.
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.bVideoSignalTypePresent = true;
    layer.uiVideoFormat = VF_UNDEF;
    layer.bFullRange = false;
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = CP_SMPTE170M;
    layer.uiTransferCharacteristics = TRC_SMPTE170M;
    layer.uiColorMatrix = CM_SMPTE170M;
    rc = e.svc_->InitializeExt(&p);
    if (rc != 0) return Error("OpenH264 encode error: " + library_error(rc));
    int trace = 0;
    int format = videoFormatI420;
    rc = e.svc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    if (rc == 0) rc = e.svc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    if (rc != 0) {
      e.svc_->Uninitialize();
      return Error("OpenH264 encode error: " + library_error(rc));
    }
    e.initialised_ = true;
  }

  const I420Planes planes = I420Planes::of(e.i420(), w, h);
  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = static_cast<int>(w);
  pic.iPicHeight = static_cast<int>(h);
  pic.iStride[0] = static_cast<int>(w);
  pic.iStride[1] = pic.iStride[2] = static_cast<int>(w / 2);
  pic.pData[0] = planes.y;
  pic.pData[1] = planes.u;
  pic.pData[2] = planes.v;
  pic.uiTimeStamp = timestamp;
  SFrameBSInfo info{};
  int rc = e.svc_->EncodeFrame(&pic, &info);
  if (rc != 0) return Error("OpenH264 encode error: " + library_error(rc));

  std::vector<std::uint8_t> out;
  std::size_t total = 0;
  for (int l = 0; l < info.iLayerNum; ++l)
    for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n)
      total += static_cast<std::size_t>(info.sLayerInfo[l].pNalLengthInByte[n]);
  out.reserve(total);
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t len = 0;
    for (int n = 0; n < layer.iNalCount; ++n) len += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + len);
  }

  if (!e.started_) {
    e.started_ = true;
    // Threads only pay off with one slice per thread, so both are set together once the stream runs.
    if (e.processors_ >= 2) {
      SEncParamExt p;
      if (e.svc_->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p) == 0) {
        const int n = static_cast<int>(std::min(e.processors_, 4u));
        p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
        p.sSpatialLayers[0].sSliceArgument.uiSliceNum = static_cast<unsigned>(n);
        p.iMultipleThreadIdc = static_cast<unsigned short>(n);
        e.svc_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p);
      }
    }
  }
  return out;
}

void force_key_frame(H264Encoder& e) { e.svc_->ForceIntraFrame(true); }

void set_encoder_bitrate(H264Encoder& e, std::uint32_t bps) {
  if (bps > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) return;
  SBitrateInfo info{};
  info.iLayer = SPATIAL_LAYER_ALL;
  info.iBitrate = static_cast<int>(bps);
  if (e.svc_->SetOption(ENCODER_OPTION_BITRATE, &info) == 0) e.bitrate_ = bps;
}

void set_encoder_frame_rate(H264Encoder& e, float fps) {
  float v = fps;
  if (e.svc_->SetOption(ENCODER_OPTION_FRAME_RATE, &v) == 0) e.fps_ = fps;
}

}  // namespace kiv::encode
