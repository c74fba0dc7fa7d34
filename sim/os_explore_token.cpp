// os_explore_token.cpp - replay tokens.
//
//   ox1:<scenario>:<fingerprint, 8 hex>:<interrupts>:<check, 4 hex>
//
// <interrupts> is "-" or a comma-separated list of <point><source>, the
// source "t" (the tick) or "s<i>" (the scenario's i-th source, from 1):
// "17s1,20t". The check is a hash of everything before it, so that a token
// cut short or mistyped is refused rather than replayed as another schedule.
// Every part is made of letters, digits, ':' and ',': a token needs no
// quoting in a shell or an environment variable.
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "os_explore_impl.h"

namespace os_explore {

namespace {

std::uint32_t text_check(const std::string &text) {
    std::uint32_t h = kFnvBasis;
    for (unsigned char c : text) {
        h = fnv(h, c);
    }
    return (h ^ (h >> 16u)) & 0xFFFFu;
}

std::string hex(std::uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*x", digits, static_cast<unsigned>(v));
    return buf;
}

bool parse_hex(const std::string &text, std::size_t digits, std::uint32_t &out) {
    if (text.size() != digits) {
        return false;
    }
    out = 0u;
    for (char c : text) {
        const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                                                                  : -1;
        if (d < 0) {
            return false;
        }
        out = out << 4u | static_cast<std::uint32_t>(d);
    }
    return true;
}

std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == sep) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

// "17s1" or "20t"; false when it is neither.
bool parse_inj(const std::string &text, Inj &out) {
    std::size_t i = 0;
    std::uint64_t point = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i < 10u) {
        point = point * 10u + static_cast<std::uint64_t>(text[i] - '0');
        ++i;
    }
    if (i == 0u || point == 0u || point > 0xFFFFFFFFu || i >= text.size()) {
        return false;
    }
    out.point = static_cast<std::uint32_t>(point);
    if (text[i] == 't' && i + 1u == text.size()) {
        out.src = 0u;
        return true;
    }
    if (text[i] != 's' || i + 1u >= text.size() || text.size() - i > 4u) {
        return false;
    }
    unsigned src = 0;
    for (std::size_t j = i + 1u; j < text.size(); ++j) {
        if (!std::isdigit(static_cast<unsigned char>(text[j]))) {
            return false;
        }
        src = src * 10u + static_cast<unsigned>(text[j] - '0');
    }
    if (src == 0u || src > 255u) {
        return false;
    }
    out.src = static_cast<std::uint8_t>(src);
    return true;
}

std::string inj_text(const Inj &i) {
    return std::to_string(i.point) + (i.src == 0u ? std::string("t") : "s" + std::to_string(i.src));
}

} // namespace

std::string make_token(const char *scenario, std::uint32_t fingerprint, const Schedule &s) {
    std::string list;
    for (const Inj &i : s) {
        list += (list.empty() ? "" : ",") + inj_text(i);
    }
    std::string body = std::string("ox1:") + scenario + ":" + hex(fingerprint, 8) + ":" +
                       (list.empty() ? "-" : list);
    return body + ":" + hex(text_check(body), 4);
}

std::string parse_token(const std::string &token, const OS_EXPLORE_SCENARIO &sc,
                        std::uint32_t &fingerprint, Schedule &s) {
    const std::string damaged = "the replay token '" + token + "' is damaged";
    const std::vector<std::string> f = split(token, ':');
    if (f.size() != 5u || f[0] != "ox1") {
        return damaged + " (not of the form ox1:<scenario>:<fingerprint>:<interrupts>:<check>)";
    }
    std::uint32_t check = 0;
    if (!parse_hex(f[4], 4u, check) ||
        check != text_check(token.substr(0, token.size() - f[4].size() - 1u))) {
        return damaged + " (its check digits do not match the rest)";
    }
    if (f[1] != sc.name) {
        return "the replay token is for scenario '" + f[1] + "', not for '" + sc.name + "'";
    }
    if (!parse_hex(f[2], 8u, fingerprint)) {
        return damaged + " (the fingerprint is not 8 hex digits)";
    }
    s.clear();
    if (f[3] != "-") {
        for (const std::string &part : split(f[3], ',')) {
            Inj inj{};
            if (!parse_inj(part, inj) || (!s.empty() && inj.point <= s.back().point)) {
                return damaged + " (interrupt '" + part + "')";
            }
            if (source_max(sc, inj.src) == 0u) {
                return "the replay token names source " +
                       inj_text(inj).substr(std::to_string(inj.point).size()) +
                       ", which scenario '" + sc.name + "' does not have";
            }
            s.push_back(inj);
        }
    }
    return "";
}

std::string schedule_text(const OS_EXPLORE_SCENARIO &sc, const Schedule &s) {
    if (s.empty()) {
        return "no interrupts";
    }
    std::string text;
    for (const Inj &i : s) {
        text += (text.empty() ? "" : ", ") + source_name(sc, i.src) + " at point " +
                std::to_string(i.point);
    }
    return text;
}

} // namespace os_explore
