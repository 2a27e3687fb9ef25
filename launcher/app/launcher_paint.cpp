// The launcher window's picture: background, title, frame, progress text and
// the four tiles, redrawn whole every frame.

#include <imgui.h>

#include <cstring>
#include <string>
#include <vector>

#include "launcher_app.h"
#include "widget_rects.h"

namespace {

// Indexed by LauncherTile, so the order must follow that enum. The labels are also the names under
// which Tile records its widgets.
constexpr const char* kTileLabels[kTileCount] = {"INSTALL", "PLAY", "SETTINGS", "EXIT"};
constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255);
constexpr ImU32 kRed = IM_COL32(214, 30, 42, 255);
constexpr ImU32 kGrey = IM_COL32(110, 110, 110, 255);

void Background(ImDrawList* draw) {
    // The colours go clockwise from the upper left corner: upper left, upper right, lower right,
    // lower left. The reddest one is therefore at the lower right.
    draw->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(800, 560), IM_COL32(18, 20, 26, 255),
                                  IM_COL32(34, 18, 22, 255), IM_COL32(70, 14, 18, 255),
                                  IM_COL32(14, 14, 18, 255));
}

// Our own tile pictures: a tinted panel with a simple emblem.
void TilePicture(ImDrawList* draw, int tile, ImVec2 min, ImVec2 max) {
    static constexpr ImU32 kTints[kTileCount] = {IM_COL32(40, 70, 120, 255),
                                                 IM_COL32(150, 30, 40, 255),
                                                 IM_COL32(60, 90, 70, 255),
                                                 IM_COL32(70, 70, 80, 255)};
    // The upper corners take the tile's tint and the lower ones a near black, so the tint fades
    // downwards behind the label.
    draw->AddRectFilledMultiColor(min, max, kTints[tile], kTints[tile], IM_COL32(10, 10, 14, 255),
                                  IM_COL32(10, 10, 14, 255));
    // The emblem's centre is 50 pixels below the tile's top. The tallest emblem reaches 28
    // further, to 78, and so stays above the label's middle at 85.
    const ImVec2 centre((min.x + max.x) / 2, min.y + 50);
    const ImU32 emblem = IM_COL32(255, 255, 255, 90);
    switch (tile) {
    case kTileInstall:
        draw->AddRectFilled(ImVec2(centre.x - 30, centre.y - 20), ImVec2(centre.x + 30, centre.y + 25),
                            emblem, 4);
        break;
    case kTilePlay:
        draw->AddTriangleFilled(ImVec2(centre.x - 20, centre.y - 28), ImVec2(centre.x - 20, centre.y + 28),
                                ImVec2(centre.x + 30, centre.y), emblem);
        break;
    case kTileSettings:
        draw->AddCircle(centre, 26, emblem, 0, 8);
        break;
    default:
        draw->AddLine(ImVec2(centre.x - 22, centre.y - 22), ImVec2(centre.x + 22, centre.y + 22),
                      emblem, 8);
        draw->AddLine(ImVec2(centre.x + 22, centre.y - 22), ImVec2(centre.x - 22, centre.y + 22),
                      emblem, 8);
        break;
    }
}

void CentredText(ImDrawList* draw, ImFont* font, ImU32 colour, float left, float width, float top,
                 float height, const char* text) {
    // Half of the space left over goes before the text. A text 100 wide in a tile at left 50 and
    // 340 wide starts at 50 + 240 / 2 = 170.
    const ImVec2 size = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text);
    draw->AddText(font, font->FontSize,
                  ImVec2(left + (width - size.x) / 2, top + (height - size.y) / 2), colour, text);
}

void Tile(LauncherApp* app, ImDrawList* draw, int tile) {
    const ImVec2 min(static_cast<float>(kTileLeft[tile]), static_cast<float>(kTileTop[tile]));
    const ImVec2 max(min.x + kTileWidth, min.y + kTileHeight);
    const bool disabled = LauncherTileDisabled(*app, tile);
    const bool selected = LauncherTileSelected(*app, tile);
    TilePicture(draw, tile, min, max);
    // The alpha of a black layer over the picture: the higher it is, the darker the tile. Disabled
    // is tested first, here and for the label colour, so a hovered tile that cannot be used stays
    // dark and grey.
    const int shade = disabled ? 200 : selected ? 90 : 160;
    draw->AddRectFilled(min, max, IM_COL32(0, 0, 0, shade));
    const int border = selected ? 3 : 2;
    // Builds the border from nested one-pixel outlines, going inwards. The half pixel puts the
    // lines on pixel centres, which keeps them sharp.
    for (int i = 0; i < border; ++i) {
        draw->AddRect(ImVec2(min.x + i + 0.5f, min.y + i + 0.5f),
                      ImVec2(max.x - i - 0.5f, max.y - i - 0.5f), selected ? kWhite : kGrey);
    }
    const ImU32 label = disabled ? kGrey : selected ? kWhite : IM_COL32(175, 175, 175, 255);
    CentredText(draw, app->ui.fonts.label, label, min.x, kTileWidth, min.y, kTileHeight,
                kTileLabels[tile]);
    // The Play tile spans y from 140 to 310, so its label is centred at 225 and the hint at 285,
    // below it. An empty hint draws nothing.
    if (tile == kTilePlay) {
        CentredText(draw, app->ui.fonts.small, IM_COL32(170, 170, 170, 255), min.x, kTileWidth,
                    270, 30, LauncherPlayHint(*app));
    }
    // An invisible item over the tile, so tests find it by its label.
    ImGui::SetCursorPos(min);
    ImGui::Dummy(ImVec2(kTileWidth, kTileHeight));
    ZovWidgets::Record(kTileLabels[tile], !disabled);
}

// Right-aligned lines of text wrapped to the rectangle's width.
void RightAlignedWrapped(ImDrawList* draw, ImFont* font, ImU32 colour, ImVec2 min, ImVec2 max,
                         const std::string& text) {
    const float width = max.x - min.x;
    // Starts with one empty line so that lines.back() is valid for the first word. Words are then
    // added to the last line for as long as it fits.
    std::vector<std::string> lines(1);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(start, end - start);
        const std::string joined = lines.back().empty() ? word : lines.back() + " " + word;
        // A word wider than the rectangle still gets a line of its own: an empty line takes its
        // first word whatever the width, so no blank line appears before it.
        if (!lines.back().empty() &&
            font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, joined.c_str()).x > width) {
            lines.push_back(word);
        } else {
            lines.back() = joined;
        }
        // Skips the space. After the last word this is one past the text's size, which ends the
        // loop.
        start = end + 1;
    }
    float y = min.y;
    for (const std::string& line : lines) {
        const float line_width = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, line.c_str()).x;
        draw->AddText(font, font->FontSize, ImVec2(max.x - line_width, y), colour, line.c_str());
        y += font->FontSize;
    }
}

} // namespace

// Draws through one window's draw list, where later shapes cover earlier ones, so the background
// has to come first. The window takes no ImGui input: mouse hits on tiles are worked out by
// LauncherTileAt from the same position tables that Tile draws with.
void LauncherPaint(LauncherApp* app) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 560));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##launcher", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                     ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoInputs);
    // Begin has already read the padding, so it is restored here and does not reach windows opened
    // later, such as the folder picker.
    ImGui::PopStyleVar();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    Background(draw);

    ImFont* title = app->ui.fonts.title;
    // Both words are measured so that the red one starts where the white one ends and the line
    // below runs under the two together.
    const float kald = title->CalcTextSizeA(title->FontSize, FLT_MAX, 0, "KALD").x;
    const float tirven = title->CalcTextSizeA(title->FontSize, FLT_MAX, 0, "TIRVEN").x;
    draw->AddText(title, title->FontSize, ImVec2(42, 26), kWhite, "KALD");
    draw->AddText(title, title->FontSize, ImVec2(42 + kald, 26), kRed, "TIRVEN");
    draw->AddRectFilled(ImVec2(44, 88), ImVec2(42 + kald + tirven - 4, 92), kRed);

    ImFont* small = app->ui.fonts.small;
    float x = 46;
    // The letters are drawn one at a time to put 9 extra pixels between them, since ImGui's text
    // call has no letter spacing.
    for (const char* letter = "LAUNCHER"; *letter != '\0'; ++letter) {
        const char one[2] = {*letter, '\0'};
        draw->AddText(small, small->FontSize, ImVec2(x, 95), IM_COL32(230, 230, 230, 255), one);
        x += small->CalcTextSizeA(small->FontSize, FLT_MAX, 0, one).x + 9;
    }
    // Three outlines, each one pixel further in, make a frame 3 pixels thick.
    for (int i = 0; i < 3; ++i) {
        draw->AddRect(ImVec2(16.5f + i, 16.5f + i), ImVec2(783.5f - i, 543.5f - i), kWhite);
    }
    if (app->busy) {
        // The text area ends at y 136, just above the first row of tiles at 140.
        RightAlignedWrapped(draw, small, IM_COL32(235, 205, 120, 255), ImVec2(300, 100),
                            ImVec2(770, 136), LauncherProgressText(app->step));
    }
    for (int tile = 0; tile < kTileCount; ++tile) {
        Tile(app, draw, tile);
    }
    ImGui::End();
}
