#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

// Starting the browser process; the switches and the executable lookup are declared
// with the pipe (devtools_pipe.hpp).
namespace qalo {

// The browser's end of the socket goes to fds 3 and 4; keeping it above them means
// one dup2 can never overwrite the other's source. Closes `fd`; -1 with errno on failure.
int move_above_pipe_fds(int fd);

// Starts the browser with `child_fd` as its fds 3 and 4. Throws with the text to show.
pid_t spawn_browser(const std::string& executable, const std::vector<std::string>& arguments, int child_fd);

}  // namespace qalo
