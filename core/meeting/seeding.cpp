// Writing the guide meetings into a store.
#include <array>

#include "core/history/db_error.hpp"
#include "core/meeting/demo_seed.hpp"
#include "core/meeting/storage.hpp"
#include "core/serde/serde.hpp"
#include "core/sqlite/transaction.hpp"

namespace quorix_core::meeting {

namespace {

using history::db_error;
using sqlite::Value;

Result<void> write_guide(MeetingsDb& db, const demo_seed::Demo& d) {
  const std::string& id = d.meeting.id;
  if (auto r = db.insert_meeting(d.meeting); !r) return r;
  if (auto r = db.update_meeting_status(id, MeetingStatus::Ready); !r) return r;
  MeetingFieldUpdate fields;
  fields.ended_at = d.meeting.started_at + d.meeting.duration_ms / 1000;
  fields.duration_ms = d.meeting.duration_ms;
  fields.tldr = d.tldr;
  if (auto r = db.update_meeting_fields(id, fields); !r) return r;
  if (auto r = db.replace_segments(id, d.segments); !r) return r;
  if (auto r = db.replace_participants(id, d.participants); !r) return r;
  if (auto r = db.replace_action_items(id, d.action_items); !r) return r;
  if (auto r = db.replace_decisions(id, d.decisions); !r) return r;
  if (auto r = db.replace_chapters(id, d.chapters); !r) return r;
  for (const auto& h : d.highlights)
    if (auto r = db.add_highlight(h); !r) return std::unexpected(r.error());
  return db.set_mindmap(id, serde::to_json(MindMap{d.mindmap_markdown}));
}

}  // namespace

Result<bool> MeetingsDb::seed_demo_meetings(std::int64_t now, demo_seed::GuideLanguage language) {
  {
    const std::array<Value, 1> key{std::string(demo_seed::kMarker)};
    auto check = conn_.prepare("SELECT 1 FROM seed_state WHERE key = ?1");
    if (!check) return std::unexpected(db_error("seed_state check", check.error()));
    if (auto bound = check->bind_all(key); !bound)
      return std::unexpected(db_error("seed_state check", bound.error()));
    auto found = check->step();
    if (!found) return std::unexpected(db_error("seed_state check", found.error()));
    if (*found) return false;
  }
  // One transaction for the legacy removal, both guides and the marker: a failure leaves no
  // half-written guide behind, so the next start seeds again from a clean state.
  auto tx = sqlite::Transaction::begin(conn_);
  if (!tx) return std::unexpected(db_error("seed tx", tx.error()));
  for (const auto& legacy : demo_seed::kLegacySets) {
    (void)delete_meeting(legacy.dictation_id);
    (void)delete_meeting(legacy.meeting_id);
    const std::array<Value, 1> key{std::string(legacy.marker)};
    if (auto r = conn_.execute("DELETE FROM seed_state WHERE key = ?1", key); !r)
      return std::unexpected(db_error(fmt::format("clear legacy seed {}", legacy.marker), r.error()));
  }
  for (const auto& d : demo_seed::demos(now, language))
    if (auto r = write_guide(*this, d); !r) return std::unexpected(r.error());
  const std::array<Value, 2> mark{std::string(demo_seed::kMarker), now};
  if (auto r = conn_.execute("INSERT OR REPLACE INTO seed_state (key, value, ts) VALUES (?1, '1', ?2)", mark);
      !r)
    return std::unexpected(db_error("seed_state mark", r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(db_error("seed commit", r.error()));
  return true;
}

}  // namespace quorix_core::meeting
