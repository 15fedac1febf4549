// Shell completion: the bash script and the "__complete" answers it asks for.
#include <cctype>

#include "internal/cli/command.h"

namespace imgferry::internal::cli {

namespace {

// The flag that a word such as "--creds" or "-c" names, if any.
const Flag* flagNamedBy(const Command& cmd, std::string_view word) {
  if (word.starts_with("--")) return cmd.LookupFlag(word.substr(2));
  if (word.size() == 2) {
    for (const Flag* f : cmd.AllFlags())
      if (f->Shorthand.size() == 1 && f->Shorthand[0] == word[1]) return f;
  }
  return nullptr;
}

}  // namespace

std::string CompleteWords(const Command& root, const std::vector<std::string>& words) {
  const std::string toComplete = words.empty() ? std::string() : words.back();
  const Command* cmd = &root;
  std::vector<std::string> positional;
  bool flagsDone = false;
  bool valueNext = false;  // the previous word is a flag that takes the next as its value
  for (size_t i = 0; i + 1 < words.size(); i++) {
    const std::string& w = words[i];
    if (valueNext) {
      valueNext = false;
      continue;
    }
    if (!flagsDone && !cmd->DisableFlagParsing) {
      if (w == "--") {
        flagsDone = true;
        continue;
      }
      if (w.size() > 1 && w[0] == '-') {
        if (w.find('=') == std::string::npos) {
          const Flag* f = flagNamedBy(*cmd, w);
          valueNext = f && f->NoOptDefVal.empty();
        }
        continue;
      }
      if (positional.empty()) {
        if (const Command* child = cmd->FindChild(w)) {
          cmd = child;
          continue;
        }
      }
    }
    positional.push_back(w);
  }

  Completions result;
  const auto offer = [&](const std::string& word) {
    if (word.starts_with(toComplete)) result.Words.push_back(word);
  };
  if (valueNext) {
    // The value of a flag: nothing to offer but file names.
  } else if (!flagsDone && toComplete.size() > 0 && toComplete[0] == '-') {
    if (toComplete.find('=') == std::string::npos) {
      for (const Flag* f : cmd->AllFlags())
        if (!f->Hidden) offer("--" + f->Name);
      result.Directive = ShellCompDirective::NoFileComp;
    }
  } else {
    bool hadCommands = false;
    if (positional.empty()) {
      for (const auto& c : cmd->Commands()) {
        if (c->Hidden) continue;
        hadCommands = true;
        offer(c->Name());
      }
    }
    if (cmd->ValidArgsFunction) {
      Completions more = cmd->ValidArgsFunction(*cmd, positional, toComplete);
      for (const auto& w : more.Words) offer(w);
      result.Directive = more.Directive;
    } else if (hadCommands) {
      result.Directive = ShellCompDirective::NoFileComp;
    }
  }

  std::string out;
  for (const auto& w : result.Words) out += w + "\n";
  out += ":" + std::to_string(static_cast<unsigned>(result.Directive)) + "\n";
  return out;
}

std::string BashCompletionScript(std::string_view name) {
  std::string fn = "__";
  for (char c : name) fn += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  fn += "_complete";
  const std::string prog(name);
  // The program answers with one candidate per line and a last line ":N",
  // N holding the bits 1 (failed), 2 (no blank after the word) and 4 (no
  // file names). Candidates may hold ":" (transport names), which bash
  // treats as a word break, so the part of the word before the last ":" is
  // removed from each candidate.
  return "# bash completion for " + prog + "\n" +
         "# Load it with: source <(" + prog + " completion bash)\n" +
         fn + "() {\n"
         "    local cur cword out directive line prefix\n"
         "    local -a words\n"
         "    COMPREPLY=()\n"
         "    if declare -F _get_comp_words_by_ref >/dev/null; then\n"
         "        _get_comp_words_by_ref -n : cur words cword\n"
         "    else\n"
         "        cur=${COMP_WORDS[COMP_CWORD]}\n"
         "        words=(\"${COMP_WORDS[@]}\")\n"
         "        cword=$COMP_CWORD\n"
         "    fi\n"
         "    out=$(\"${words[0]}\" __complete \"${words[@]:1:cword-1}\" \"$cur\" 2>/dev/null) || return 0\n"
         "    directive=${out##*:}\n"
         "    out=${out%:*}\n"
         "    [[ $directive =~ ^[0-9]+$ ]] || directive=0\n"
         "    (( directive & 1 )) && return 0\n"
         "    prefix=\"\"\n"
         "    [[ $cur == *:* && $COMP_WORDBREAKS == *:* ]] && prefix=${cur%\"${cur##*:}\"}\n"
         "    while IFS='' read -r line; do\n"
         "        [[ -n $line ]] || continue\n"
         "        COMPREPLY+=(\"${line#\"$prefix\"}\")\n"
         "    done <<< \"$out\"\n"
         "    if (( directive & 2 )); then compopt -o nospace 2>/dev/null; fi\n"
         "    if (( directive & 4 )); then compopt +o default 2>/dev/null; fi\n"
         "    return 0\n"
         "}\n"
         "complete -o default -F " + fn + " " + prog + "\n";
}

}  // namespace imgferry::internal::cli
