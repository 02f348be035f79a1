#include "app/alerts.hpp"

#include <cstdio>

namespace app {
namespace {

// The callsign as the watch list holds them: without surrounding white space, with the
// ASCII letters in upper case (callsigns are ASCII).
std::string normalised(std::string_view call) {
    while (!call.empty() && (call.front() == ' ' || call.front() == '\t')) call.remove_prefix(1);
    while (!call.empty() && (call.back() == ' ' || call.back() == '\t')) call.remove_suffix(1);
    std::string out(call);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Notification services may read the body as markup.
std::string escapeMarkup(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string talkGroup(const station::State& s) { return "Talk group " + std::to_string(s.talkGroup); }

// Length of the UTF-8 sequence at text[i] and its code point; 0 when it is not one.
size_t decodeAt(std::string_view text, size_t i, uint32_t& cp) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = b(0);
    size_t n = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return 0;
    cp = n == 1 ? lead : lead & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

std::string shownText(std::string_view text, size_t maxChars) {
    std::string out;
    size_t chars = 0;
    for (size_t i = 0; i < text.size();) {
        if (chars == maxChars) {
            out += "\u2026";
            break;
        }
        uint32_t cp = 0;
        size_t n = decodeAt(text, i, cp);
        if (n == 0) {
            out += "\uFFFD";
            i += 1;
        } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", static_cast<unsigned>(cp));
            out += esc;
            i += n;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
        ++chars;
    }
    return out;
}

std::vector<Alert> Alerts::Update(const station::State& s, const std::vector<std::string>& watch, bool inFront) {
    std::vector<Alert> out;
    const station::Time now = clock_.Now();

    // Someone else's over (the own callsign shows while the station transmits, and in the
    // echo of its own over).
    const bool remote = !s.transmitting && !s.talker.empty() && s.talker != s.callsign;
    const std::string talker = remote ? s.talker : std::string();
    if (!talker.empty() && talker != talker_ && !inFront) {
        const std::string call = normalised(talker);
        bool watched = false;
        for (const auto& w : watch) watched = watched || w == call;
        auto last = announced_.find(call);
        if (watched && (last == announced_.end() || now - last->second >= kRepeat)) {
            announced_[call] = now;
            out.push_back({shownText(talker) + " is talking", escapeMarkup(talkGroup(s))});
        }
    }
    talker_ = talker;

    const bool connected = s.connection == station::kConnected;
    if (connected_ && !connected) {
        lostAt_ = now;
        if (!inFront) out.push_back({"Connection lost", escapeMarkup(talkGroup(s) + " — retrying")});
    } else if (!connected_ && connected && lostAt_) {
        const auto away = now - *lostAt_;
        lostAt_.reset();
        if (away > kLongAway && !inFront) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(away).count();
            out.push_back({"Connected again", escapeMarkup(talkGroup(s) + ", after " + std::to_string(seconds) +
                                                           " s away")});
        }
    }
    connected_ = connected;
    return out;
}

}  // namespace app
