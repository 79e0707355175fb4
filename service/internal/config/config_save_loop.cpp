// Test helper: saves the player configuration over and over, each time with other content, until
// it is killed. Usage: config_save_loop <data root>
#include <cstdlib>
#include <string>

#include "config/config.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  ::setenv("ORVEK_PLAYER_DATA", argv[1], 1);
  for (int i = 0;; ++i) {
    orvek::config::File f;
    f.player_id = "player-" + std::to_string(i);
    f.token = std::string(64, static_cast<char>('a' + i % 26));
    f.local_media_last_dir = std::string(8192 + i % 4096, 'x');
    f.window_position_x = i;
    if (!orvek::config::Save(f)) return 1;
  }
}
