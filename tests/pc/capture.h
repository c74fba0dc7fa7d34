// capture.h - helpers for the console tests: capture what a call writes to
// standard output or standard error, and run a scenario in a child process.
#ifndef ORVALK_TESTS_PC_CAPTURE_H
#define ORVALK_TESTS_PC_CAPTURE_H

#include <cstdio>
#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace pctest {

// Redirects one stream's descriptor into a temporary file for its lifetime.
class Capture {
  public:
    explicit Capture(FILE *stream) : stream_(stream), fd_(fileno(stream)) {
        std::fflush(stream_);
        saved_ = dup(fd_);
        file_ = std::tmpfile();
        dup2(fileno(file_), fd_);
    }
    ~Capture() {
        restore();
        std::fclose(file_);
    }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    // Everything written so far (the stream is flushed first).
    std::string text() {
        std::fflush(stream_);
        std::string out;
        std::rewind(file_);
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) {
            out.append(buf, n);
        }
        return out;
    }

  private:
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stream_);
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
        }
    }
    FILE *stream_;
    int fd_;
    int saved_ = -1;
    FILE *file_ = nullptr;
};

// Runs body in a forked child and returns what it wrote to the pipe `out`
// (the descriptor is passed to body) together with its exit status. body
// decides how the child ends (exit, so that exit handlers run, or return,
// after which the child calls exit(0)).
struct ChildResult {
    std::string out;
    int status = -1;
};

inline ChildResult runChild(const std::function<void(int out)> &body) {
    int p[2];
    if (pipe(p) != 0) {
        return {};
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        body(p[1]);
        std::exit(0);
    }
    close(p[1]);
    ChildResult r;
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) {
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

inline void put(int fd, const std::string &s) {
    ssize_t w = write(fd, s.data(), s.size());
    (void)w;
}

} // namespace pctest

#endif
