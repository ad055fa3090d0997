#include "toolkit/internal/fonts.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <string>

#include "platform/desktop.h"

namespace toolkit::internal {

namespace embedded {
// Generated at build time from the Debian font package (see toolkit/CMakeLists.txt).
extern const unsigned char regularFont[];
extern const std::size_t regularFontSize;
extern const unsigned char boldFont[];
extern const std::size_t boldFontSize;
}  // namespace embedded

namespace {

// The ranges are handed out as unsigned short, so an ImGui configured with 32-bit ImWchar has to
// stop the build here.
static_assert(sizeof(ImWchar) == sizeof(unsigned short));

const ImWchar ranges[] = {
    0x0020, 0x00FF,  // Basic Latin, Latin-1 Supplement
    0x0100, 0x017F,  // Latin Extended-A: ğ Ğ ı İ ş Ş and the rest
    0x2010, 0x205E,  // General Punctuation: dashes, quotes, ellipsis
    0x20AC, 0x20AC,  // euro sign
    0xFFFD, 0xFFFD,  // replacement character, the fallback glyph
    0,
};

FontFile embeddedFont(bool bold) {
  return bold ? FontFile{embedded::boldFont, embedded::boldFontSize}
              : FontFile{embedded::regularFont, embedded::regularFontSize};
}

FontFile loadThemeFont(bool bold) {
  auto path = platform::systemUIFont(bold);
  if (!path) return embeddedFont(bold);
  std::size_t size = 0;
  void* data = ImFileLoadToMemory(path->c_str(), "rb", &size);
  // The buffer is not freed: FontFile only points at it, and themeFont keeps that pointer in a
  // static.
  if (data && size > 0) return {static_cast<const unsigned char*>(data), size};
  std::fprintf(stderr, "toolkit: cannot read the UI font %s; using the built-in one\n",
               path->c_str());
  return embeddedFont(bold);
}

}  // namespace

const FontFile& themeFont(bool bold) {
  // process-wide state: listed in docs/architecture.md ("Process-wide state").
  static const FontFile regular = loadThemeFont(false);
  static const FontFile boldFace = loadThemeFont(true);
  return bold ? boldFace : regular;
}

const unsigned short* glyphRanges() {
  return ranges;
}

std::vector<char32_t> missingLetters(std::string_view text, bool bold) {
  ImFontAtlas atlas;
  ImFontConfig config;
  // The bytes are shared with other atlases and outlive this one, so it must not free them.
  config.FontDataOwnedByAtlas = false;
  const FontFile& file = themeFont(bold);
  ImFont* font = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(file.data),
                                            static_cast<int>(file.size), 14, &config, ranges);
  atlas.Build();
  std::vector<char32_t> missing;
  const char* at = text.data();
  const char* end = at + text.size();
  while (at < end) {
    unsigned int letter = 0;
    at += ImTextCharFromUtf8(&letter, at, end);
    // The plain lookup would hand back the fallback glyph and hide the gap; this one returns null.
    // A letter that occurs twice is reported twice.
    if (!font->FindGlyphNoFallback(static_cast<ImWchar>(letter))) missing.push_back(letter);
  }
  return missing;
}

}  // namespace toolkit::internal
