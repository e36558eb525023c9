#pragma once
// What a frame drew as text, read back from the frame's draw data rather
// than from the layout: every textured quad whose corner lies on a glyph of
// the atlas is that glyph, drawn at the quad's size. Glyphs drawn one after
// another on one line of one window, in one font at one size, make a run;
// the gap between two glyphs that an invisible space left is read as that
// many spaces. A glyph counts as shown when its quad lies inside the
// scissor rectangle it was drawn with. For window tests that measure what
// an examiner sees: the text of a column, the size of a label, the lines
// of a body.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace halvoren::ui::testing {

struct GlyphRun {
  std::string window;      // the owner window's name ("##main/##pane_1234/...")
  std::string text;        // UTF-8, spaces read from the gaps
  std::string shown_text;  // the glyphs wholly inside the scissor (with the spaces between them)
  float size = 0;          // the drawn text size in points (of the run's first glyph)
  ImVec2 min{0, 0}, max{0, 0};  // the glyph quads' bounds
  ImVec2 clip_min{0, 0}, clip_max{0, 0};
  bool whole = true;       // every glyph wholly inside the scissor
  ImU32 colour = 0;        // the first glyph's vertex colour
  bool cut() const { return text.size() >= 3 && text.compare(text.size() - 3, 3, "\xE2\x80\xA6") == 0; }
};

namespace glyph_detail {
inline void append_utf8(std::string& s, unsigned c) {
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
}
struct Known {
  const ImFont* font;
  const ImFontGlyph* glyph;
};
}  // namespace glyph_detail

// The runs of the draw data of the current context's last frame.
inline std::vector<GlyphRun> glyph_runs(const ImDrawData* data = ImGui::GetDrawData()) {
  using namespace glyph_detail;
  std::vector<GlyphRun> out;
  if (!data || !data->Valid) return out;
  const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  std::map<std::pair<float, float>, Known> by_uv;
  for (const ImFont* f : atlas->Fonts)
    for (const ImFontGlyph& g : f->Glyphs)
      if (g.Visible) by_uv.emplace(std::pair{g.U0, g.V0}, Known{f, &g});
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* dl = data->CmdLists[l];
    const std::string owner = dl->_OwnerName ? dl->_OwnerName : "";
    GlyphRun run;
    const ImFont* run_font = nullptr;
    float pen_end = 0, line_top = 0, scale = 0;
    bool open = false;
    auto close = [&] {
      if (open && !run.text.empty()) out.push_back(run);
      open = false;
      run = GlyphRun{};
    };
    for (const ImDrawCmd& cmd : dl->CmdBuffer) {
      close();  // a run lies in one scissor rectangle
      if (cmd.UserCallback) continue;
      const ImVec4 clip = cmd.ClipRect;
      for (unsigned i = 0; i + 6 <= cmd.ElemCount; i += 6) {
        const ImDrawIdx* ix = dl->IdxBuffer.Data + cmd.IdxOffset + i;
        const unsigned a = ix[0] + cmd.VtxOffset;
        const bool quad = ix[1] == ix[0] + 1 && ix[2] == ix[0] + 2 && ix[3] == ix[0] && ix[4] == ix[0] + 2 &&
                          ix[5] == ix[0] + 3;
        if (!quad || a + 3 >= static_cast<unsigned>(dl->VtxBuffer.Size)) {
          close();
          continue;
        }
        const ImDrawVert& v0 = dl->VtxBuffer[a];
        const ImDrawVert& v2 = dl->VtxBuffer[a + 2];
        const auto k = by_uv.find({v0.uv.x, v0.uv.y});
        if (k == by_uv.end() || k->second.glyph->V1 != v2.uv.y || k->second.glyph->U1 != v2.uv.x) {
          close();
          continue;
        }
        const ImFont* f = k->second.font;
        const ImFontGlyph& g = *k->second.glyph;
        const float s = (v2.pos.y - v0.pos.y) / std::max(1e-3f, g.Y1 - g.Y0);  // points per atlas pixel
        const float pen = v0.pos.x - g.X0 * s, top = v0.pos.y - g.Y0 * s;
        const float space = f->FindGlyph(' ') ? f->FindGlyph(' ')->AdvanceX * s : f->FontSize * s * 0.25f;
        const bool same = open && f == run_font && std::fabs(s - scale) < 1e-3f && std::fabs(top - line_top) < 0.5f &&
                          pen >= pen_end - 0.75f && pen - pen_end < space * 3 + 0.75f;
        if (!same) {
          close();
          open = true;
          run.window = owner;
          run_font = f;
          scale = s;
          line_top = top;
          run.size = f->FontSize * s;
          run.colour = v0.col;
          run.min = v0.pos;
          run.max = v2.pos;
          run.clip_min = ImVec2(clip.x, clip.y);
          run.clip_max = ImVec2(clip.z, clip.w);
        } else {
          for (float gap = pen - pen_end; gap > space * 0.5f; gap -= space) {
            run.text += ' ';
            if (!run.shown_text.empty()) run.shown_text += ' ';
          }
        }
        const bool inside = v0.pos.x >= clip.x - 0.5f && v0.pos.y >= clip.y - 0.5f && v2.pos.x <= clip.z + 0.5f &&
                            v2.pos.y <= clip.w + 0.5f;
        append_utf8(run.text, g.Codepoint);
        if (inside) append_utf8(run.shown_text, g.Codepoint);
        run.whole = run.whole && inside;
        run.min = ImVec2(std::min(run.min.x, v0.pos.x), std::min(run.min.y, v0.pos.y));
        run.max = ImVec2(std::max(run.max.x, v2.pos.x), std::max(run.max.y, v2.pos.y));
        pen_end = pen + g.AdvanceX * s;
      }
    }
    close();
  }
  return out;
}

// The runs whose window's name holds `part`.
inline std::vector<GlyphRun> runs_in(const std::vector<GlyphRun>& runs, const std::string& part) {
  std::vector<GlyphRun> out;
  for (const auto& r : runs)
    if (r.window.find(part) != std::string::npos) out.push_back(r);
  return out;
}

}  // namespace halvoren::ui::testing
