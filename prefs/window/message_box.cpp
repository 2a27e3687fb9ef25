/*
 * Queues messages and shows them one at a time as a modal ImGui box. ZovMessageBox and ZovAskYesNo
 * only append to ui->messages and return at once, so the answer to a question arrives later
 * through its callback. ZovDrawMessageBox has to run in every frame: it draws the front message
 * and removes it once a button or ui->message_key has answered it. The next message then gets its
 * turn in a later frame.
 */
#include "message_box.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "tool_window.h"
#include "widget_rects.h"

namespace {

// The first line of a box, in the colour of its kind.
void DrawKind(ZovMessageIcon icon) {
    switch (icon) {
    case ZovMessageIcon::Warning:
        ImGui::TextColored(ImVec4(1.0f, 0.8f, 0.2f, 1.0f), "Warning");
        break;
    case ZovMessageIcon::Error:
        ImGui::TextColored(ImVec4(1.0f, 0.4f, 0.4f, 1.0f), "Error");
        break;
    case ZovMessageIcon::Question:
        ImGui::TextColored(ImVec4(0.5f, 0.8f, 1.0f, 1.0f), "Question");
        break;
    default:
        ImGui::TextColored(ImVec4(0.5f, 0.8f, 1.0f, 1.0f), "Information");
        break;
    }
}

// Each button is recorded under a label of its own, apart from the text it shows. Height 0 lets
// ImGui fit the button to its text.
bool BoxButton(const char* text, const char* label) {
    const bool pressed = ImGui::Button(text, ImVec2(120, 0));
    ZovWidgets::Record(label);
    return pressed;
}

void Queue(ZovUi::Window* ui, ZovMessage message) {
    // Printed before the move below, which leaves message without its texts.
    std::fprintf(stderr, "%s: %s\n", message.caption.c_str(), message.text.c_str());
    ui->messages.push_back(std::move(message));
}

} // namespace

void ZovMessageBox(ZovUi::Window* ui, const char* caption, const char* text, ZovMessageIcon icon) {
    // The empty callback is what makes this a plain message with a single OK button.
    Queue(ui, {caption, text, icon, {}});
}

void ZovAskYesNo(ZovUi::Window* ui, const char* caption, const char* text,
                 std::function<void(bool yes)> answer) {
    // Yes and No appear only when answer holds a function; an empty one gives an OK box with the
    // question heading.
    Queue(ui, {caption, text, ZovMessageIcon::Question, std::move(answer)});
}

void ZovDrawMessageBox(ZovUi::Window* ui) {
    if (ui->messages.empty()) {
        return;
    }
    const ZovMessage& message = ui->messages.front();
    // ImGui takes the ID only from "###" onwards, so the popup opened here and the window titled
    // with the caption match whatever the caption says.
    constexpr const char* kId = "###message";
    // Opened only once per message, as opening it again in each frame would restart the popup.
    if (!ImGui::IsPopupOpen(kId)) {
        ImGui::OpenPopup(kId);
    }
    const ImGuiViewport& viewport = *ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(viewport.Pos.x + viewport.Size.x * 0.5f,
                                   viewport.Pos.y + viewport.Size.y * 0.5f),
                            ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // A fixed width, so that the wrapped text and with it the box's place
    // settle in the first frame; the height fits the text.
    const float width = std::min(560.0f, viewport.Size.x - 40);
    // Height 0 makes ImGui fit it to the content.
    ImGui::SetNextWindowSize(ImVec2(width, 0), ImGuiCond_Always);
    int answer = -1;  // 1 OK or Yes, 0 No
    if (ImGui::BeginPopupModal((message.caption + kId).c_str(), nullptr,
                               ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoSavedSettings)) {
        DrawKind(message.icon);
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextUnformatted(message.text.c_str());
        ImGui::PopTextWrapPos();
        ImGui::Spacing();
        const bool question = static_cast<bool>(message.answer);
        if (question) {
            if (BoxButton("Yes", "box Yes")) {
                answer = 1;
            }
            ImGui::SameLine();
            if (BoxButton("No", "box No")) {
                answer = 0;
            }
        } else if (BoxButton("OK", "box OK")) {
            answer = 1;
        }
        // A pending key overrides the buttons. For a question it carries the answer, 1 for Yes and
        // 0 for No; in a plain box any key means OK.
        if (ui->message_key >= 0) {
            answer = question ? ui->message_key : 1;
        }
        if (answer >= 0) {
            // Has to come before EndPopup, since it acts on the popup being drawn.
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
    // Used up in this frame, so that one key press cannot answer the next message as well.
    ui->message_key = -1;
    if (answer >= 0) {
        // Taken out of the queue before the callback runs, so the callback may queue a further
        // message. The reference message must not be used from here on.
        ZovMessage answered = std::move(ui->messages.front());
        ui->messages.pop_front();
        if (answered.answer) {
            answered.answer(answer == 1);
        }
    }
}
