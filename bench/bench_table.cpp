/*
 * bench_table.cpp - gathers the records of several benchmark programs (their
 * --rows output, on standard input) into one table.
 *
 *   bench_table TITLE < records
 *
 * Lines that are not records are ignored; a row with too few fields is
 * reported on standard error and dropped, so a benchmark that died half-way
 * cannot shift the columns of the others.
 */
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

std::vector<std::string> split_tabs(const std::string &line) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) {
        out.push_back(field);
    }
    return out;
}

} // namespace

int main(int argc, char **argv) {
    std::string title = argc > 1 ? argv[1] : "Orvalk benchmarks";
    std::vector<bench::Row> rows;
    std::vector<std::string> notes;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<std::string> f = split_tabs(line);
        if (f.empty()) {
            continue;
        }
        if (f[0] == "NOTE" && f.size() >= 2u) {
            notes.push_back(f[1]);
        } else if (f[0] == "ROW") {
            if (f.size() < 9u) {
                std::fprintf(stderr, "bench_table: dropped a short record: %s\n", line.c_str());
                continue;
            }
            rows.push_back({f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]});
        }
    }
    bench::Report::print_table(stdout, title, rows, notes);
    return 0;
}
