// movie::Extractor: the opening through the game's stream reader and the
// player, the track list, and the "movie-read" worker that keeps decoded
// samples queued ahead of the game, with seeks and gapless loops.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/dispatch.h"
#include "core/log.h"
#include "media/movie_avf/backend.h"
#include "media/movie_avf/common.h"
#include "media/movie_avf/mp4.h"

namespace zolt::media::movie {

// Reads the movie into memory, opens it with the player and feeds the game samples from a worker
// thread. worker_main pulls from one reader per selected track into that track's Queue; ext_fill
// waits until the earliest queued sample is known, ext_read hands it out as a token and
// ext_advance removes it. Ext::m guards the shared state, with wake calling the worker and
// delivered calling the waiting handlers. The game opens a source, selects tracks, then reads and
// advances; seeks are carried out by the worker or met from samples decoded ahead.
struct Item {
  Sample* sample;
  int64_t time;
  uint32_t trim;
};

// Holds one sample reference per item. A failed track has both ended and failed set, so waiting
// code can treat it as finished.
struct Queue {
  std::deque<Item> items;
  bool ended = false;
  bool failed = false;
  // Time of the newest item queued. The minimum value makes a track with nothing queued yet the
  // first choice of the worker.
  int64_t last = INT64_MIN;
  // Empties the queue but keeps ended, failed and last; reset clears those as well.
  void drop() {
    for (Item& i : items) i.sample->release();
    items.clear();
  }
  void reset() {
    drop();
    ended = failed = false;
    last = INT64_MIN;
  }
};

struct Track {
  // 0 video, 1 audio, 2 anything else.
  int kind = 2;
  size_t asset_index = 0;
  uint32_t track_id = 0;
  std::string mime;
  int width = 0, height = 0, sample_rate = 0, channels = 0, bit_rate = 0, colour = 2;
  double frame_rate = 0;
  // The worker drops or trims samples earlier than start.
  int64_t edit_offset = 0, start = 0;
  bool selected = false;
  // Goes up with each selection. A reader slot with a different number is stale, and the worker
  // makes it anew.
  int generation = 0;
  Queue queue;
};

// The worker's reader for one track. The generation of -1 matches no track, so a fresh slot counts
// as stale, and error is kept to explain a missing reader on the next read.
struct Rd {
  std::unique_ptr<Reader> reader;
  int generation = -1;
  std::string error;
};

// A copy of the track fields a reader needs, taken under the mutex so that the reader can be made
// without it.
struct ReaderSpec {
  size_t asset_index;
  int kind, sample_rate, channels, colour;
};

// The host record behind an extractor object. The worker alone uses the reader slots while it
// runs; the handlers work on the queues and flags under m.
struct Ext {
  int container = 1;
  std::string path;
  std::unique_ptr<uint8_t[]> bytes;  // the whole movie; outlives the asset
  size_t byte_count = 0;
  std::unique_ptr<Asset> asset;
  std::vector<Track> tracks;
  std::vector<Rd> readers;
  int64_t duration = 0;
  std::mutex m;
  std::condition_variable delivered, wake;
  std::thread worker;
  // begun is set by the first request for data or by the preroll; until then the worker carries
  // out seeks but queues no samples.
  bool stop = false, worker_started = false, seek_pending = false, begun = false;
  int64_t seek_target = 0, base = 0;
  uint64_t seek_serial = 0;  // one more for every seek asked for
  // Samples queued since the last seek. Above zero, a track selected late starts from where the
  // other tracks have got to instead of from base.
  uint64_t queued_since = 0;
  // One queue per track, in the same order, filled from the start of the movie while the game is
  // still playing the end.
  std::vector<Queue> ahead;
  // 0 no loop prepared, 1 the readers are being moved to the start, 2 samples are going into
  // ahead.
  int loop_state = 0;
  // Stays set after a failed attempt, so the worker does not retry in a tight loop. A seek or a
  // new selection clears it.
  bool loop_armed = false;
  // Goes up when ext_seek turns the ahead queues into the live ones, which tells the worker where
  // a sample read during that swap belongs.
  uint32_t loop_generation = 0;
  // While set, current_track and current_time describe the sample the game is looking at.
  // ext_advance, ext_seek and ext_select clear it.
  bool chosen = false;
  int current_track = -1;
  int64_t current_time = 0;
  std::atomic<uint64_t> samples_read{0};

  // Called by the teardown once the worker is joined. Leaving the
  // registry tells the closing is done, so it comes after the releases.
  ~Ext() {
    {
      std::lock_guard hold(m);  // the gauges still read the queues
      for (Track& t : tracks) t.queue.drop();
      for (Queue& q : ahead) q.drop();
    }
    std::lock_guard hold(registry().lock);
    registry().extractors.erase(this);
  }
};

namespace {

using ull = unsigned long long;
// The trim arithmetic multiplies a time difference by the sample rate, which could overflow 64
// bits.
__extension__ typedef __int128 i128;

constexpr int64_t kDataWaitUs = 8000000, kPrerollUs = 2000000, kTrimToleranceUs = 500;

// The most samples one queue may hold before the worker stops reading that track.
size_t limit(int kind) { return kind == 0 ? 6 : kind == 1 ? 64 : 8; }

// The guest calls of the game's stream reader: the listed registers saved
// and restored around the call, so the caller's code goes on unchanged.
uint64_t call_reader(Ctx* ctx, uint64_t reader, uint64_t slot, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4) {
  uint64_t saved[9];
  std::copy(ctx->x, ctx->x + 9, saved);
  const uint64_t lr = ctx->x[30], cur = ctx->cur_fn;
  // The reader's first word points to its function table, and slot is a byte offset into that
  // table.
  const uint64_t table = load<uint64_t>(reader);
  const uint64_t target = load<uint64_t>(table + slot);
  ctx->x[0] = reader;
  ctx->x[1] = a1;
  ctx->x[2] = a2;
  ctx->x[3] = a3;
  ctx->x[4] = a4;
  dispatch_call(ctx, target);
  // Taken before the registers are restored, since that overwrites x[0].
  const uint64_t r = ctx->x[0];
  std::copy(saved, saved + 9, ctx->x);
  ctx->x[30] = lr;
  ctx->cur_fn = cur;
  return r;
}

const char* extension(int container) { return container == 2 ? "mkv" : container == 3 ? "webm" : "mp4"; }

std::string audio_mime(uint32_t s) {
  if (s == fourcc('.', 'm', 'p', '3')) return "audio/mpeg";
  for (const char* c : {"aac ", "aace", "aacf", "aacg", "aach", "aacl", "aacp", "aacs"})
    if (s == fourcc(c[0], c[1], c[2], c[3])) return "audio/mp4a-latm";
  if (s == fourcc('o', 'p', 'u', 's')) return "audio/opus";
  if (s == fourcc('v', 'o', 'r', 'b')) return "audio/vorbis";
  return "audio/unknown";
}

std::string video_mime(uint32_t s) {
  if (s == fourcc('a', 'v', 'c', '1')) return "video/avc";
  if (s == fourcc('h', 'v', 'c', '1') || s == fourcc('h', 'e', 'v', '1')) return "video/hevc";
  if (s == fourcc('v', 'p', '0', '9')) return "video/x-vnd.on2.vp9";
  if (s == fourcc('v', 'p', '0', '8')) return "video/x-vnd.on2.vp8";
  return "video/unknown";
}

int round_int(double v) { return int(std::lround(v)); }

// Fills in a track from the player's facts, or answers false for timecode and metadata tracks,
// which are then not listed. The index is the position in the player's own list, so leaving tracks
// out does not shift it.
bool describe(const TrackFacts& f, size_t index, Track* t) {
  if (f.kind == TrackFacts::timecode || f.kind == TrackFacts::metadata) return false;
  t->kind = f.kind == TrackFacts::video ? 0 : f.kind == TrackFacts::audio ? 1 : 2;
  t->asset_index = index;
  t->track_id = f.track_id;
  if (!f.keys_loaded) logf(LogLevel::warning, kMovieAvfTag, "track %d: %s", int(f.track_id), f.keys_error.c_str());
  const uint32_t subtype = f.has_format ? f.subtype : 0;
  t->bit_rate = int(f.data_rate);
  if (t->kind == 1) {
    if (f.has_format) {
      t->sample_rate = round_int(f.sample_rate);
      t->channels = f.channels;
    }
    t->mime = audio_mime(subtype);
  } else if (t->kind == 0) {
    double w = f.presentation_width, h = f.presentation_height;
    // Falls back to the natural size when the format is missing or the presentation size is not
    // positive.
    if (!f.has_format || w <= 0 || h <= 0) {
      w = f.natural_width;
      h = f.natural_height;
    }
    t->width = round_int(w);
    t->height = round_int(h);
    t->frame_rate = f.frame_rate;
    // Bit 0 means full range and bit 1 means a matrix other than BT.601: full range with another
    // matrix gives 3, and video range with BT.601 gives 0. An unknown range leaves bit 0 clear.
    // make_reader uses bit 0 to choose the range it asks for.
    if (!f.has_format)
      t->colour = 2;
    else if (f.full_range_known)
      t->colour = (f.full_range ? 1 : 0) + (f.matrix_is_bt601 ? 0 : 2);
    else
      t->colour = f.matrix_is_bt601 ? 0 : 2;
    t->mime = video_mime(subtype);
  } else {
    t->mime = "application/octet-stream";
  }
  return true;
}

// The tracks in the order of the file's track boxes, with their edit times;
// the player's order when a box cannot be matched.
std::vector<Track> order(std::vector<Track> described, const Mp4Walker* walk) {
  std::vector<Track> out;
  std::vector<bool> taken(described.size(), false);
  if (walk) {
    for (const Mp4Track& e : walk->tracks) {
      const int kind = e.handler == fourcc('v', 'i', 'd', 'e') ? 0 : e.handler == fourcc('s', 'o', 'u', 'n') ? 1 : -1;
      if (kind < 0) continue;
      // A first pass wants the same kind and track id, and a second takes the first unused track
      // of that kind. With boxes audio 2, video 1 and player tracks video 1, audio 2, the result
      // is audio, then video.
      size_t pick = described.size();
      for (size_t i = 0; i < described.size() && pick == described.size(); ++i)
        if (!taken[i] && described[i].kind == kind && described[i].track_id == e.track_id) pick = i;
      for (size_t i = 0; i < described.size() && pick == described.size(); ++i)
        if (!taken[i] && described[i].kind == kind) pick = i;
      if (pick == described.size()) continue;
      taken[pick] = true;
      // The edit times go into a copy, so the fallback to the player's order below returns tracks
      // without them.
      Track copy = described[pick];
      int64_t offset = 0, start = 0;
      if (edit_times(e, &offset, &start)) {
        copy.edit_offset = offset;
        copy.start = start;
      }
      out.push_back(std::move(copy));
    }
  }
  for (const Track& t : described)
    if (t.kind == 2) out.push_back(t);
  // The new order counts only if every described track found a place; otherwise a track would
  // vanish from the game's list.
  if (out.size() == described.size()) return out;
  return described;
}

bool make_reader(Asset& asset, const ReaderSpec& spec, int64_t time, Rd& slot) {
  slot.reader.reset();
  slot.error.clear();
  ReaderSettings settings;
  settings.kind = spec.kind;
  settings.full_range = (spec.colour & 1) != 0;
  // Mono and stereo audio ask for the track's own rate and channel count. Six channels, for
  // example, leave both settings unset and get a single attempt.
  const bool own_format = spec.kind == 1 && spec.sample_rate > 0 && (spec.channels == 1 || spec.channels == 2);
  if (own_format) {
    settings.sample_rate = spec.sample_rate;
    settings.channels = spec.channels;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string error;
    slot.reader = asset.make_reader(spec.asset_index, settings, time > 0 ? time : 0, &error);
    if (slot.reader) return true;
    slot.error = error;
    // If the reader refuses the explicit audio format, it is tried once more with rate and
    // channels at 0. Any other failure is final, and slot.error holds the last reason.
    if (!(own_format && attempt == 0)) return false;
    settings.sample_rate = settings.channels = 0;
  }
  return false;
}

using Listed = std::vector<std::pair<size_t, std::pair<int, ReaderSpec>>>;

ReaderSpec spec_of(const Track& t) { return ReaderSpec{t.asset_index, t.kind, t.sample_rate, t.channels, t.colour}; }

// Takes a snapshot of the selected tracks, or of just those whose reader is out of date. The
// caller holds e.m, and the generation is copied so that a selection made meanwhile still shows up
// as newer.
Listed selected_locked(Ext& e, bool only_stale) {
  Listed out;
  for (size_t i = 0; i < e.tracks.size(); ++i) {
    const Track& t = e.tracks[i];
    if (!t.selected || (only_stale && e.readers[i].generation == t.generation)) continue;
    out.push_back({i, {t.generation, spec_of(t)}});
  }
  return out;
}

// Called without the mutex, from the worker only: the reader slots are its own.
bool reposition(Ext& e, const Listed& list, int64_t time) {
  bool ok = true;
  for (const auto& [index, gs] : list) {
    Rd& slot = e.readers[index];
    if (slot.reader && slot.reader->reading()) slot.reader->cancel();
    slot.reader.reset();
    // Stored before the reader is made and kept on failure. A track without a reader is therefore
    // not stale, and the worker reports it as failed instead of trying forever.
    slot.generation = gs.first;
    if (!make_reader(*e.asset, gs.second, time, slot)) {
      logf(LogLevel::warning, kMovieAvfTag, "track %zu: no reader at %.3f s: %s", index, double(time) / 1e6,
           slot.error.c_str());
      ok = false;
    }
  }
  return ok;
}

// True when at least one track is selected and each selected one reached its end without a
// failure. Samples may still be waiting in the queues, which is the time used to prepare a loop.
bool every_selected_ended_ok(const Ext& e) {
  bool any = false;
  for (const Track& t : e.tracks) {
    if (!t.selected) continue;
    any = true;
    if (!t.queue.ended || t.queue.failed) return false;
  }
  return any;
}

// Each pass does one thing, in order of urgency: a seek, preparing a loop, making stale readers,
// or reading one sample. The mutex is let go around reader work, so everything is checked again
// once it is held.
void worker_main(Ext* ep) {
  Ext& e = *ep;
  log_set_thread_name("movie-read");
  worker_started();
  std::unique_lock hold(e.m);
  while (!e.stop) {
    if (e.seek_pending) {
      const int64_t target = e.seek_target;
      const uint64_t serial = e.seek_serial;
      const Listed list = selected_locked(e, false);
      hold.unlock();
      const bool ok = reposition(e, list, target);
      hold.lock();
      // A seek asked for meanwhile has its own target: the readers go there.
      if (e.seek_serial != serial) continue;
      // The old samples go only when the readers are in place. Until seek_pending is cleared
      // below, ext_fill does not choose a sample, so the game cannot pick one from before the
      // seek.
      for (Track& t : e.tracks) t.queue.reset();
      for (Queue& q : e.ahead) q.drop();
      e.ahead.clear();
      e.loop_state = 0;
      e.loop_armed = false;
      e.chosen = false;
      e.base = target;
      e.queued_since = 0;
      e.seek_pending = false;
      logf(LogLevel::info, kMovieAvfTag, "SeekTo(%.3f s) %s", double(target) / 1e6, ok ? "ok" : "failed");
      e.delivered.notify_all();
      continue;
    }
    if (switches().lookahead && e.begun && e.loop_state == 0 && !e.loop_armed && !e.tracks.empty() &&
        every_selected_ended_ok(e)) {
      // Set before the attempt, so that it is made once per run through the movie, whether it
      // works or not.
      e.loop_armed = true;
      e.loop_state = 1;
      const Listed list = selected_locked(e, false);
      hold.unlock();
      const bool ok = reposition(e, list, 0);
      hold.lock();
      // A seek or selection made while the mutex was free resets loop_state to 0, and the readers
      // then no longer serve a loop.
      if (e.loop_state == 1 && ok && !e.seek_pending && !e.stop) {
        e.ahead.assign(e.tracks.size(), Queue{});
        e.loop_state = 2;
        logf(LogLevel::debug, kMovieAvfTag, "end of stream: the start is being decoded ahead for a loop");
      } else {
        e.loop_state = 0;
      }
      // ext_seek may be waiting for loop_state to leave 1.
      e.delivered.notify_all();
      continue;
    }
    if (e.begun) {
      const Listed stale = selected_locked(e, true);
      if (!stale.empty()) {
        // A late track opens at the newest time queued on the up-to-date tracks. With base 0 and
        // video queued up to 2000000 us, a newly selected audio track starts at 2 s.
        int64_t start = e.base;
        if (e.queued_since > 0)
          for (size_t i = 0; i < e.tracks.size(); ++i) {
            const Track& t = e.tracks[i];
            if (t.selected && e.readers[i].generation == t.generation && t.queue.last != INT64_MIN)
              start = std::max(start, t.queue.last);
          }
        hold.unlock();
        reposition(e, stale, start);
        hold.lock();
        continue;
      }
    }
    if (e.tracks.empty() || !e.begun) {
      // Handlers change the state under the mutex before they notify, and the loop checks it again
      // before sleeping, so no request is missed.
      e.wake.wait(hold);
      continue;
    }
    const bool ahead_now = e.loop_state == 2;
    size_t pick = e.tracks.size();
    for (size_t i = 0; i < e.tracks.size(); ++i) {
      const Track& t = e.tracks[i];
      if (!t.selected) continue;
      const Queue& q = ahead_now ? e.ahead[i] : t.queue;
      if (q.ended || q.failed || q.items.size() >= limit(t.kind)) continue;
      // Picks the track that is furthest behind, which keeps the tracks level: video at 400000 us
      // and audio at 370000 us means audio is read next. On a tie the lower index wins.
      if (pick == e.tracks.size() || q.last < (ahead_now ? e.ahead[pick] : e.tracks[pick].queue).last) pick = i;
    }
    if (pick == e.tracks.size()) {
      // Every selected track is full or has ended. ext_advance, a seek, a selection or the
      // teardown wakes the worker.
      e.wake.wait(hold);
      continue;
    }
    const Track& t = e.tracks[pick];
    // Copied while the mutex is held, because these fields may change during the read. state and
    // loop_generation record which queue the sample was read for.
    const int kind = t.kind, rate = t.sample_rate, channels = t.channels, generation = t.generation;
    const int64_t start = t.start;
    const int state = e.loop_state;
    const uint32_t loop_generation = e.loop_generation;
    hold.unlock();
    Sample* sample = nullptr;
    std::string error;
    Reader::Next got = Reader::Next::failed;
    Rd& slot = e.readers[pick];
    if (slot.reader) {
      // May take long, so it runs without the mutex. That works because no handler touches the
      // reader slots while the worker is alive.
      got = slot.reader->next(&sample, &error);
    } else {
      error = slot.error.empty() ? "no reader" : slot.error;
    }
    hold.lock();
    auto drop = [&] {
      if (sample) sample->release();
      sample = nullptr;
    };
    // The sample comes from a reader position that no longer counts, so its reference is given
    // back. seek_pending is still set here after any full seek, as the worker alone clears it.
    if (e.seek_pending || e.stop || e.tracks[pick].generation != generation) {
      drop();
      continue;
    }
    Queue* target = nullptr;
    // The queue kind is unchanged since the read began, so the sample goes where it was meant to
    // go.
    if ((state == 2) == (e.loop_state == 2)) {
      target = e.loop_state == 2 ? &e.ahead[pick] : &e.tracks[pick].queue;
    } else if (state == 2 && e.loop_generation != loop_generation) {
      target = &e.tracks[pick].queue;
    }
    if (!target) {
      drop();
      e.delivered.notify_all();
      continue;
    }
    if (got == Reader::Next::failed) {
      counters().read_errors.fetch_add(1, std::memory_order_relaxed);
      logf(LogLevel::warning, kMovieAvfTag, "copyNextSampleBuffer(track %zu) failed (%s) after %llu samples: treated as its end",
           pick, error.c_str(), ull(e.samples_read.load()));
      // Marking the track ended lets the game play on with the other tracks, and failed keeps a
      // loop from being prepared.
      target->ended = target->failed = true;
      e.delivered.notify_all();
      continue;
    }
    const int64_t time = sample && sample->time_valid ? sample->time_us : 0;
    if (switches().log)
      logf(LogLevel::info, kMovieAvfTag, "copyNextSampleBuffer(track %zu): %s ts %lld sample %p", pick,
           got == Reader::Next::end ? "end" : "ok", static_cast<long long>(time), static_cast<void*>(sample));
    if (got == Reader::Next::end) {
      logf(LogLevel::debug, kMovieAvfTag, "track %zu: end of stream after %zu queued", pick, target->items.size());
      target->ended = true;
      e.delivered.notify_all();
      continue;
    }
    // Nothing to show or play in these. The queue's last time is left as it was, and reading goes
    // on.
    const bool empty = sample->count == 0 || (kind == 1 && sample->pcm.empty()) || (kind == 0 && !sample->has_image);
    if (empty) {
      drop();
      e.delivered.notify_all();
      continue;
    }
    e.samples_read.fetch_add(1, std::memory_order_relaxed);
    counters().samples_read.fetch_add(1, std::memory_order_relaxed);
    Item item{sample, time, 0};
    // Samples before the track's start must not be played. With a nonzero start, one that is at
    // most 500 us early is let through whole.
    if (time < start && !(start != 0 && start - time <= kTrimToleranceUs)) {
      bool keep = false;
      if (kind == 1 && rate > 0 && channels > 0) {
        // Rounds up to whole frames. A sample 10001 us early at 48000 Hz is 480.048 frames early,
        // so 481 are skipped, which for stereo is 481 * 2 * 2 = 1924 bytes.
        const i128 frames = (i128(start - time) * rate + 999999) / 1000000;
        const i128 skip = frames * channels * 2;
        // An audio sample that reaches past the start is kept with its first bytes marked for
        // skipping, and dec_send_input applies the trim. A video frame cannot be cut and is
        // dropped.
        if (skip < i128(sample->pcm.size())) {
          item.trim = uint32_t(skip);
          item.time = start;
          keep = true;
        }
      }
      if (!keep) {
        drop();
        e.delivered.notify_all();
        continue;
      }
    }
    // The queue takes over the reference that came with the sample.
    target->items.push_back(item);
    target->last = item.time;
    ++e.queued_since;
    e.delivered.notify_all();
  }
  hold.unlock();
  worker_ended();
}

// Called with e.m held, so the new thread waits at its first lock until ext_set_source has put
// everything in place.
void start_worker(Ext& e) {
  if (e.worker_started) return;
  e.worker_started = true;
  e.worker = std::thread(worker_main, &e);
}

// The data wait, with the mutex held.
uint32_t ext_fill(Ext& e, std::unique_lock<std::mutex>& hold) {
  // The choice stands until the game advances or seeks, so the track, time and read calls all
  // speak of the same sample.
  if (e.chosen) return kOk;
  if (!e.begun) {
    e.begun = true;
    e.wake.notify_all();
  }
  const int64_t deadline = clock_us() + kDataWaitUs;
  for (;;) {
    bool any = false, ready = !e.seek_pending;
    for (const Track& t : e.tracks) {
      if (!t.selected) continue;
      any = true;
      // The earliest sample is known only when each selected track has one queued or has ended.
      // With video at 41708 us and an empty audio queue, the next audio sample could still be
      // earlier.
      if (t.queue.items.empty() && !t.queue.ended) ready = false;
    }
    if (!any) return kEndOfStream;
    if (ready) {
      int best = -1;
      for (size_t i = 0; i < e.tracks.size(); ++i) {
        const Track& t = e.tracks[i];
        if (!t.selected || t.queue.items.empty()) continue;
        if (best < 0 || t.queue.items.front().time < e.tracks[size_t(best)].queue.items.front().time) best = int(i);
      }
      // Every selected track has ended and been used up.
      if (best < 0) return kEndOfStream;
      e.chosen = true;
      e.current_track = best;
      e.current_time = e.tracks[size_t(best)].queue.items.front().time;
      return kOk;
    }
    const int64_t left = deadline - clock_us();
    if (left <= 0) {
      logf(LogLevel::warning, kMovieAvfTag, "the worker did not deliver a sample in %d ms", 8000);
      return kFailed;
    }
    e.delivered.wait_for(hold, std::chrono::microseconds(std::min<int64_t>(left, 20000)));
  }
}

// Stops the worker, then frees what it used; the order matters. The readers may be touched only
// after the join, they go before the asset that made them, and the destructor releases the queued
// samples and leaves the registry.
void teardown(Ext* e) {
  {
    std::lock_guard hold(e->m);
    // Set under the mutex so that the worker cannot miss it between its check and its sleep.
    e->stop = true;
  }
  e->wake.notify_all();
  e->delivered.notify_all();
  if (e->worker.joinable()) e->worker.join();
  for (Rd& slot : e->readers) {
    if (slot.reader && slot.reader->reading()) slot.reader->cancel();
    slot.reader.reset();
  }
  e->readers.clear();
  e->asset.reset();
  delete e;
}

}  // namespace

// Locks the registry and then each extractor. Samples decoded ahead for a loop are not counted.
int64_t queued_samples(int kind) {
  Registry& r = registry();
  std::lock_guard hold(r.lock);
  int64_t n = 0;
  for (Ext* e : r.extractors) {
    std::lock_guard inner(e->m);
    for (const Track& t : e->tracks)
      if (t.kind == kind) n += int64_t(t.queue.items.size());
  }
  return n;
}

void ext_ctor(Ctx* ctx) {
  const uint64_t object = ctx->x[0];
  if (!object) return;
  auto* e = new Ext;
  e->container = int(int32_t(ctx->x[1]));
  {
    std::lock_guard hold(registry().lock);
    registry().extractors.insert(e);
  }
  set_handle(object, e);
  counters().extractors_created.fetch_add(1, std::memory_order_relaxed);
  logf(LogLevel::info, kMovieAvfTag, "Extractor created (container type %d)", e->container);
}

void ext_set_source(Ctx* ctx) {
  Ext* e = handle<Ext>(ctx->x[0]);
  const uint64_t reader = ctx->x[1];
  if (!e || !reader) {
    ctx->x[0] = kBadArgument;
    return;
  }
  {
    // The worker reads the track list and reader slots of the open source;
    // replacing them under it would pull them from beneath a read.
    std::lock_guard hold(e->m);
    if (e->asset) {
      logf(LogLevel::warning, kMovieAvfTag, "SetDataSource: a source is already open: the second one is refused");
      ctx->x[0] = kFailed;
      return;
    }
  }
  // Without a path the string stays empty, and the raw argument still goes to the game's reader
  // below.
  if (ctx->x[2]) e->path = reinterpret_cast<const char*>(ctx->x[2]);
  // Without a player nothing can use the bytes, so the movie is not read at all.
  MovieBackend* player = backend();
  if (!player) {
    logf(LogLevel::warning, kMovieAvfTag, "movie playback is unavailable on this platform (no AVFoundation): %s",
         e->path.empty() ? "(no path)" : e->path.c_str());
    ctx->x[0] = kFailed;
    return;
  }
  const uint64_t path = ctx->x[2];
  uint64_t stream = 0;
  // Bit 0 of the answer means the stream was opened. From here on, each failure before the data is
  // complete has to close it through slot 0x20.
  if (!(call_reader(ctx, reader, 0x10, path, reinterpret_cast<uint64_t>(&stream), 0, 0) & 1)) {
    logf(LogLevel::warning, kMovieAvfTag, "SetDataSource: the game's reader could not open the movie");
    ctx->x[0] = kFailed;
    return;
  }
  int64_t size = 0;
  call_reader(ctx, reader, 0x28, stream, reinterpret_cast<uint64_t>(&size), 0, 0);
  if (size < 1 || size > 0x80000000ll) {
    logf(LogLevel::warning, kMovieAvfTag, "SetDataSource: size %lld", static_cast<long long>(size));
    call_reader(ctx, reader, 0x20, stream, 0, 0, 0);
    ctx->x[0] = kFailed;
    return;
  }
  // Not zero-filled: the reader writes every byte that is kept.
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size_t(size)]);
  if (!bytes) {
    call_reader(ctx, reader, 0x20, stream, 0, 0, 0);
    ctx->x[0] = kFailed;
    return;
  }
  const auto began = std::chrono::steady_clock::now();
  int64_t got = 0;
  while (got < size) {
    // At most 8 MiB per call; the last request is just what is left.
    const int64_t ask = std::min<int64_t>(size - got, 0x800000);
    const auto n = static_cast<int64_t>(
        call_reader(ctx, reader, 0x18, stream, uint64_t(got), reinterpret_cast<uint64_t>(bytes.get() + got), uint64_t(ask)));
    if (n < 1) break;
    // Limited to what was asked for, so a larger answer cannot push the next write beyond the
    // buffer.
    got += std::min(n, ask);
  }
  call_reader(ctx, reader, 0x20, stream, 0, 0, 0);
  logf(LogLevel::info, kMovieAvfTag, "SetDataSource: read %lld of %lld bytes through the game's reader in %.2f s",
       static_cast<long long>(got), static_cast<long long>(size),
       std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  if (got < size) {
    ctx->x[0] = kFailed;
    return;
  }
  if (got < 12 || std::memcmp(bytes.get() + 4, "ftyp", 4) != 0)
    logf(LogLevel::warning, kMovieAvfTag, "the movie data does not start with an MP4 'ftyp' box");
  // Points into the heap block. Moving the unique_ptr into the extractor later does not move that
  // block, so the player's view of it stays valid.
  const std::span<const uint8_t> movie(bytes.get(), size_t(got));
  std::unique_ptr<Mp4Walker> walk;
  // Only an MP4 movie has track boxes to walk. For other containers order gets null and cannot add
  // edit times.
  if (e->container == 1) {
    walk = std::make_unique<Mp4Walker>(movie.data(), movie.size());
    walk->walk(0, movie.size(), 0, -1);
  }
  std::string error;
  std::unique_ptr<Asset> asset = player->open(movie, e->container, &error);
  if (!asset) {
    logf(LogLevel::warning, kMovieAvfTag, "AVFoundation could not open the movie (%s container): %s", extension(e->container),
         error.c_str());
    if (e->container != 1)
      logf(LogLevel::warning, kMovieAvfTag, "AVFoundation has no Matroska/WebM demuxer: container type %d is not supported on macOS",
           e->container);
    ctx->x[0] = kFailed;
    return;
  }
  int64_t duration = 0;
  if (!asset->duration_us(&duration)) duration = 0;
  std::vector<Track> described;
  const std::vector<TrackFacts> facts = asset->tracks();
  // i is the position in the player's list and is kept as asset_index, even when describe leaves
  // tracks out before it.
  for (size_t i = 0; i < facts.size(); ++i) {
    Track t;
    if (describe(facts[i], i, &t)) described.push_back(std::move(t));
  }
  std::vector<Track> tracks = order(std::move(described), walk.get());
  std::string list;
  for (size_t i = 0; i < tracks.size(); ++i) {
    const Track& t = tracks[i];
    char line[160];
    if (t.kind == 0)
      std::snprintf(line, sizeof line, " [%zu] %s %dx%d %.2f fps (edit offset %lld us)", i, t.mime.c_str(), t.width,
                    t.height, t.frame_rate, static_cast<long long>(t.edit_offset));
    else if (t.kind == 1)
      std::snprintf(line, sizeof line, " [%zu] %s %d Hz %d ch (edit offset %lld us)", i, t.mime.c_str(), t.sample_rate,
                    t.channels, static_cast<long long>(t.edit_offset));
    else
      std::snprintf(line, sizeof line, " [%zu] %s", i, t.mime.c_str());
    list += line;
  }
  const size_t count = tracks.size();
  {
    // Published in one step under the mutex. The other handlers take a non-null asset as the sign
    // that the track list is complete, and the worker starts last.
    std::lock_guard hold(e->m);
    e->duration = duration;
    e->tracks = std::move(tracks);
    e->readers.clear();
    e->readers.resize(count);
    e->bytes = std::move(bytes);
    e->byte_count = movie.size();
    e->asset = std::move(asset);
    start_worker(*e);
  }
  logf(LogLevel::info, kMovieAvfTag, "opened %lld bytes, %.3f s, %zu tracks:%s", static_cast<long long>(got),
       double(duration) / 1e6, count, list.c_str());
  ctx->x[0] = kOk;
}

void ext_track_count(Ctx* ctx) {
  Ext* e = handle<Ext>(ctx->x[0]);
  if (!e || !ctx->x[1]) {
    ctx->x[0] = kBadArgument;
    return;
  }
  std::lock_guard hold(e->m);
  // Before a source is open the count is 0 and the result is kFailed.
  store<int32_t>(ctx->x[1], e->asset ? int32_t(e->tracks.size()) : 0);
  ctx->x[0] = e->asset ? kOk : kFailed;
}

void ext_track_config(Ctx* ctx) {
  Ext* e = handle<Ext>(ctx->x[0]);
  const auto index = int32_t(ctx->x[1]);
  MD* md = media_data(ctx->x[2]);
  if (!e || !md) {
    ctx->x[0] = kBadArgument;
    return;
  }
  std::lock_guard hold(e->m);
  if (!e->asset || index < 0 || size_t(index) >= e->tracks.size()) {
    ctx->x[0] = kBadArgument;
    return;
  }
  const Track& t = e->tracks[size_t(index)];
  md->clear();
  set_text(*md, "mime", t.mime);
  set_i64(*md, "durationUs", e->duration);
  set_i32(*md, "max-input-size", 65536);
  if (t.bit_rate > 0) set_i32(*md, "bit-rate", t.bit_rate);
  if (t.kind == 1) {
    set_i32(*md, "sample-rate", t.sample_rate);
    set_i32(*md, "channel-count", t.channels);
  } else if (t.kind == 0) {
    set_i32(*md, "width", t.width);
    set_i32(*md, "height", t.height);
    // Rounded to the nearest whole number: 23.976 becomes 24.
    set_i32(*md, "frame-rate", int64_t(t.frame_rate + 0.5));
    set_i32(*md, "nn-colorspace", t.colour);
  }
  // A plain pointer that keeps nothing alive; it is valid until the extractor is torn down.
  set_pointer(*md, "nn-extractor", e);
  set_i32(*md, "nn-track", index);
  ctx->x[0] = kOk;
}

void ext_select(Ctx* ctx) {
  Ext* e = handle<Ext>(ctx->x[0]);
  const auto index = int32_t(ctx->x[1]);
  if (!e) {
    ctx->x[0] = kBadArgument;
    return;
  }
  std::unique_lock hold(e->m);
  if (!e->asset || index < 0 || size_t(index) >= e->tracks.size()) {
    ctx->x[0] = kBadArgument;
    return;
  }
  if (e->begun) logf(LogLevel::warning, kMovieAvfTag, "track %d selected after reading began: the stream may start late", index);
  Track& t = e->tracks[size_t(index)];
  const std::string mime = t.mime;
  if (t.kind == 0 || t.kind == 1) {
    const ReaderSpec spec = spec_of(t);
    // The probe reader is made without the mutex, from the copied spec, so the worker is not held
    // up. t stays valid, because the track list is not replaced once a source is open.
    hold.unlock();
    Rd probe;
    // Only finds out whether the track can be decoded. The probe is thrown away and the worker
    // makes its own reader. Tracks of kind 2 are selected without this check.
    const bool ok = make_reader(*e->asset, spec, 0, probe);
    if (probe.reader) probe.reader->cancel();
    probe.reader.reset();
    if (!ok) {
      logf(LogLevel::warning, kMovieAvfTag, "track %d (%s): no AVFoundation decoder path (%s); left unselected", index,
           mime.c_str(), probe.error.c_str());
      ctx->x[0] = kNoDecoderPath;
      return;
    }
    hold.lock();
  }
  t.selected = true;
  // Makes the reader slot stale, which is how the worker learns of the selection.
  ++t.generation;
  // The samples decoded ahead belong to the old selection, so a prepared loop is given up.
  for (Queue& q : e->ahead) q.drop();
  e->ahead.clear();
  e->loop_state = 0;
  e->loop_armed = false;
  t.queue.reset();
  e->chosen = false;
  hold.unlock();
  e->wake.notify_all();
  logf(LogLevel::info, kMovieAvfTag, "%s track %d (%s)", "selected", index, mime.c_str());
  if (switches().preroll) {
    hold.lock();
    bool all = false;
    // The preroll runs once every audio and video track is selected and before reading has begun.
    // With one of two selected, nothing is waited for, and the first request for data starts the
    // reading.
    if (!e->begun) {
      all = true;
      bool any = false;
      for (const Track& k : e->tracks)
        if (k.kind == 0 || k.kind == 1) {
          any = true;
          all = all && k.selected;
        }
      all = all && any;
    }
    if (all) {
      e->begun = true;
      e->wake.notify_all();
      const int64_t began = clock_us();
      // Waits up to 2 s for a first sample, an end or a failure on each selected track. Running
      // out of time is logged and the selection still succeeds.
      const bool done = wait_until(e->delivered, hold, began + kPrerollUs, [&] {
        if (e->seek_pending) return false;
        for (const Track& k : e->tracks)
          if (k.selected && k.queue.items.empty() && !k.queue.ended && !k.queue.failed) return false;
        return true;
      });
      if (done)
        logf(LogLevel::info, kMovieAvfTag, "preroll: first samples decoded in %.1f ms", double(clock_us() - began) / 1000.0);
      else
        logf(LogLevel::warning, kMovieAvfTag, "preroll: no decoded sample after 2 s");
    }
  }
  ctx->x[0] = kOk;
}

void ext_track_for_data(Ctx* ctx) {
  Ext* e = handle<Ext>(ctx->x[0]);
  if (!e) {
    ctx->x[0] = kBadArgument;
    return;
  }
  std::unique_lock hold(e->m);
  const uint32_t r = ext_fill(*e, hold);
  if (r == kOk && ctx->x[1]) store<uint64_t>(ctx->x[1], uint64_t(e->current_track));
  ctx->x[0] = r;
}

void ext_sample_time(Ctx* ctx) {
  Ext* e = handle<Ext>(ctx->x[0]);
  if (!e) {
    ctx->x[0] = kBadArgument;
    return;
  }
  std::unique_lock hold(e->m);
  const uint32_t r = ext_fill(*e, hold);
  // The time is -1 at the end of the stream or after a failure.
  if (ctx->x[1]) store<int64_t>(ctx->x[1], r == kOk ? e->current_time : -1);
  ctx->x[0] = r;
}

void ext_read(Ctx* ctx) {
  Ext* e = handle<Ext>(ctx->x[0]);
  const uint64_t b = ctx->x[1];
  if (!e) {
    ctx->x[0] = kBadArgument;
    return;
  }
  std::unique_lock hold(e->m);
  const uint32_t r = ext_fill(*e, hold);
  if (r != kOk) {
    ctx->x[0] = r;
    return;
  }
  const uint64_t memory = b ? load<uint64_t>(b + buf::kMemory) : 0;
  const uint64_t capacity = b ? load<uint64_t>(b + buf::kCapacity) : 0;
  const Queue& q = e->tracks[size_t(e->current_track)].queue;
  // The token takes 32 bytes, so a smaller buffer is refused.
  if (!memory || capacity < 32 || q.items.empty()) {
    ctx->x[0] = kFailed;
    return;
  }
  const Item& item = q.items.front();
  // This reference belongs to the token and is given back when the decoder takes it or clears its
  // inputs. The item stays queued, so reading again before ext_advance makes another token with
  // another reference.
  item.sample->retain();
  store<uint64_t>(memory, kTokenTag);
  store<uint64_t>(memory + 8, reinterpret_cast<uint64_t>(item.sample));
  store<int64_t>(memory + 16, item.time);
  store<uint32_t>(memory + 24, item.trim);
  store<uint32_t>(memory + 28, 0);
  store<uint32_t>(b + buf::kOffset, 0);
  store<uint32_t>(b + buf::kSize, 32);
  store<int64_t>(b + buf::kTime, item.time);
  ctx->x[0] = kOk;
}

void ext_advance(Ctx* ctx) {
  Ext* e = handle<Ext>(ctx->x[0]);
  if (!e) {
    ctx->x[0] = kBadArgument;
    return;
  }
  {
    std::lock_guard hold(e->m);
    // Without a chosen sample nothing is removed, so a second advance in a row cannot skip one the
    // game has not seen.
    if (e->chosen) {
      Queue& q = e->tracks[size_t(e->current_track)].queue;
      if (!q.items.empty()) {
        // Gives back the queue's reference; a token already handed out keeps the sample alive.
        q.items.front().sample->release();
        q.items.pop_front();
      }
      e->chosen = false;
    }
  }
  // The queue may have room again, and a full queue is one thing the worker sleeps on.
  e->wake.notify_all();
  ctx->x[0] = kOk;
}

void ext_seek(Ctx* ctx) {
  Ext* e = handle<Ext>(ctx->x[0]);
  const auto t = static_cast<int64_t>(ctx->x[1]);
  if (!e) {
    ctx->x[0] = kBadArgument;
    return;
  }
  std::unique_lock hold(e->m);
  if (!e->asset) {
    ctx->x[0] = kBadArgument;
    return;
  }
  // A return to the start can use the samples decoded ahead, without moving any reader. In state 1
  // the readers are still on their way, so it waits to see whether that works.
  if (t <= 0 && e->loop_state != 0) {
    if (e->loop_state == 1) wait_until(e->delivered, hold, clock_us() + kDataWaitUs, [&] { return e->loop_state != 1; });
    if (e->loop_state == 2 && !e->seek_pending && e->ahead.size() == e->tracks.size()) {
      uint64_t moved = 0;
      for (size_t i = 0; i < e->tracks.size(); ++i) {
        Queue& q = e->tracks[i].queue;
        q.drop();
        // Brings the ended and failed flags and the last time along with the samples, so the
        // worker goes on reading where the ahead queue stopped.
        q = std::move(e->ahead[i]);
        moved += q.items.size();
      }
      e->ahead.clear();
      e->loop_state = 0;
      e->loop_armed = false;
      ++e->loop_generation;
      e->chosen = false;
      e->base = 0;
      // Nonzero when samples were moved, so a track selected afterwards starts level with them and
      // not at 0.
      e->queued_since = moved;
      logf(LogLevel::info, kMovieAvfTag, "SeekTo(0): loop restart from the samples decoded ahead (%zu queued)", size_t(moved));
      hold.unlock();
      e->wake.notify_all();
      ctx->x[0] = kOk;
      return;
    }
  }
  // Any other seek goes through the worker, and the samples decoded ahead are of no use to it.
  for (Queue& q : e->ahead) q.drop();
  e->ahead.clear();
  e->loop_state = 0;
  e->loop_armed = false;
  e->seek_target = std::max<int64_t>(t, 0);
  // Tells a worker that is already moving its readers that a newer target has replaced the one it
  // is working on.
  ++e->seek_serial;
  e->seek_pending = true;
  e->chosen = false;
  hold.unlock();
  e->wake.notify_all();
  hold.lock();
  // Answers kFailed when the worker does not finish within 8 s; the seek stays pending and is
  // still carried out later.
  ctx->x[0] = wait_until(e->delivered, hold, clock_us() + kDataWaitUs, [&] { return !e->seek_pending; }) ? kOk : kFailed;
}

void ext_dtor(Ctx* ctx) {
  const uint64_t object = ctx->x[0];
  Ext* e = handle<Ext>(object);
  if (!e) return;
  // Cleared before the closing starts, so later calls on this object find no extractor.
  clear_handle(object);
  logf(LogLevel::info, kMovieAvfTag, "Extractor destroyed (%llu samples read)", ull(e->samples_read.load()));
  bool inline_close = true;
  if (switches().async_close) {
    {
      std::lock_guard hold(e->m);
      // Set here so the worker can begin to stop before the closing thread runs. Once that thread
      // exists it owns e, and nothing below may touch e.
      e->stop = true;
    }
    e->wake.notify_all();
    e->delivered.notify_all();
    try {
      std::thread([e] {
        log_set_thread_name("movie-close");
        teardown(e);
      }).detach();
      inline_close = false;
    } catch (const std::system_error&) {
    }
  }
  if (inline_close) teardown(e);
  // Counts the request, not its completion: a detached thread may still be closing. Leaving the
  // registry marks the real end.
  counters().extractors_destroyed.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zolt::media::movie
