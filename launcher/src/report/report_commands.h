// The commands that open the launcher's folders, files and release pages,
// pack a problem report and answer the DLSS question: open_backup_dir,
// open_album_dir, open_icloud_dir, open_save_dir, open_release_url,
// open_game_file, open_game_dir, report_problem and dlss_status.
#pragma once

#include <string>
#include <string_view>

namespace launcher {

class Dispatcher;

// "https://", the release host and "/": where release pages may lead.
std::string release_web_prefix();
// Whether open_release_url may hand this address to the browser.
bool release_url_allowed(std::string_view url);

void install_report_commands(Dispatcher& dispatcher);

}  // namespace launcher
