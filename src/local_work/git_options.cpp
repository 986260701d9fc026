#include "src/local_work/git_options.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "platform/text.hpp"

namespace orvane_desktop::local_work {

namespace {

enum class Kind : std::uint8_t {
  neither,
  program,
  program_file,
  path,
  data,
  scoped,  // "section.<name>.*": as the same key without the subsection
};

// How the value names its path.
enum class Form : std::uint8_t {
  plain,          // the value is the path; for a program_file the program's name
  // path:
  trace_target,   // an absolute path or "af_unix:[stream:|dgram:]<path>"; "1", "true", "2" … name none
  pinned_key,     // a file, or "sha256//<hash>"
  signing_key,    // a key file, or a key id, or a literal "key::…" / "ssh-…" key
  url_or_path,    // a folder, or a URL
  substituted,    // a file, or a pattern of "%G"-like substitutions that git-cvsserver fills in
  // program_file:
  proxy_command,  // "<program> for <domain>": the program is what stands before the first " for "
  split_command,  // a command line git splits into words itself (quotes and backslashes, no shell)
  first_word,     // a command line a script splits at blanks, taking nothing away (an unquoted "$x")
  // program:
  or_whole_name,  // a shell command, unless the whole value names a program: then that one
};

constexpr bool fits(Kind kind, Form form) {
  switch (form) {
    case Form::plain: return true;
    case Form::trace_target:
    case Form::pinned_key:
    case Form::signing_key:
    case Form::url_or_path:
    case Form::substituted: return kind == Kind::path;
    case Form::proxy_command:
    case Form::split_command:
    case Form::first_word: return kind == Kind::program_file;
    case Form::or_whole_name: return kind == Kind::program;
  }
  return false;
}

struct Name {
  std::string_view pattern;  // as `git help --config` prints it
  Kind kind;
  Form form = Form::plain;
};

using enum Kind;

// Every option `git help --config` lists (git 2.39), and a few that git reads but leaves out of
// that list, by what git does with the value. A placeholder ("<driver>", "*") stands for any
// subsection, or, last, for any key. Kept by section; the lookup sorts its own index.
//
// Judged rather than read off the manual:
// - A name of a tool, browser or man viewer (web.browser, help.browser, instaweb.browser,
//   man.viewer) is neither: git runs only a known program found on PATH or what
//   browser.<tool>.cmd and the like name. diff.tool and merge.tool (and their guitool) are
//   programs: git sources the file of that name in its own mergetools folder.
// - A URL or a repository (remote.<name>.url, submodule.<name>.url, url.<base>.insteadOf,
//   bundle.<id>.uri, safe.directory) is neither: git fetches data from it, and a repository in the
//   folder is held as every repository is.
// - Where git writes and never reads: the trace2 targets and gitcvs.logFile are paths, since git
//   appends to whatever stands there (a link, or a socket for "af_unix:"), so a command that put
//   one there would choose where the person's git writes; format.outputDirectory is neither, as
//   git only makes new patch files in it.
// - What git trusts is a path, not data: user.signingKey and the gpg.ssh.* files (ssh-keygen signs
//   and verifies with what they hold), the http.* and sendemail certificates and keys, the cookie
//   file. So are fsmonitor.socketDir (the fsmonitor daemon's socket lies in it), help.htmlPath
//   (pages a browser opens, scripts and all), what git-instaweb runs its web server from, the
//   objects fsck skips (fsck.skipList and the fetch and receive ones: the person's checks of
//   those objects are off) and send-email's aliases (they decide who receives the person's mail).
// - Data is what git only reads as text that runs nothing, as much as a working tree's own
//   .gitignore, .gitattributes and .mailmap do: the ignore and attribute files, the commit
//   template, the patch signature, the mail map, git-svn's authors, the order of a diff and the
//   revisions blame skips. (An attribute names a filter or a diff driver only by a name whose
//   program git config sets.)
// - Programs that git runs as they are named, without a shell, are program files, so that a blank
//   or a "$" in the value is part of the name, and a "~" too: git expands none there. gpg.program,
//   gpg.<format>.program, core.askPass, the <tool>.path options and sendemail.smtpServer take the
//   value whole; core.gitProxy what stands before " for <domain>"; gpg.ssh.defaultKeyCommand the
//   first word of git's own splitting (quotes, no shell); instaweb.httpd the first word of a
//   script's unquoted "$httpd" (split at blanks, nothing taken away). git-svn runs
//   svn.authorsProg whole when it names a program, else through a shell.
constexpr Name kNames[] = {
    {"add.ignoreErrors", neither}, {"add.interactive.useBuiltin", neither},
    {"advice.addEmbeddedRepo", neither}, {"advice.addEmptyPathspec", neither}, {"advice.addIgnoredFile", neither},
    {"advice.ambiguousFetchRefspec", neither}, {"advice.amWorkDir", neither},
    {"advice.checkoutAmbiguousRemoteBranchName", neither}, {"advice.commitBeforeMerge", neither},
    {"advice.detachedHead", neither}, {"advice.fetchShowForcedUpdates", neither},
    {"advice.graftFileDeprecated", neither}, {"advice.ignoredHook", neither}, {"advice.implicitIdentity", neither},
    {"advice.nestedTag", neither}, {"advice.objectNameWarning", neither}, {"advice.pushAlreadyExists", neither},
    {"advice.pushFetchFirst", neither}, {"advice.pushNeedsForce", neither}, {"advice.pushNonFastForward", neither},
    {"advice.pushNonFFCurrent", neither}, {"advice.pushNonFFMatching", neither},
    {"advice.pushRefNeedsUpdate", neither}, {"advice.pushUnqualifiedRefName", neither},
    {"advice.pushUpdateRejected", neither}, {"advice.resetNoRefresh", neither}, {"advice.resolveConflict", neither},
    {"advice.rmHints", neither}, {"advice.sequencerInUse", neither}, {"advice.setUpstreamFailure", neither},
    {"advice.skippedCherryPicks", neither}, {"advice.statusAheadBehindWarning", neither},
    {"advice.statusHints", neither}, {"advice.statusUoption", neither},
    {"advice.submoduleAlternateErrorStrategyDie", neither}, {"advice.submodulesNotUpdated", neither},
    {"advice.suggestDetachingHead", neither}, {"advice.updateSparsePath", neither},
    {"advice.waitingForEditor", neither},
    {"alias.*", program},
    {"am.keepcr", neither}, {"am.threeWay", neither},
    {"apply.ignoreWhitespace", neither}, {"apply.whitespace", neither},
    {"author.email", neither}, {"author.name", neither},
    {"blame.blankBoundary", neither}, {"blame.coloring", neither}, {"blame.date", neither},
    {"blame.ignoreRevsFile", data},
    {"blame.markIgnoredLines", neither}, {"blame.markUnblamableLines", neither}, {"blame.showEmail", neither},
    {"blame.showRoot", neither},
    {"branch.<name>.description", neither}, {"branch.<name>.merge", neither}, {"branch.<name>.mergeOptions", neither},
    {"branch.<name>.pushRemote", neither}, {"branch.<name>.rebase", neither}, {"branch.<name>.remote", neither},
    {"branch.autoSetupMerge", neither}, {"branch.autoSetupRebase", neither}, {"branch.sort", neither},
    {"browser.<tool>.cmd", program},
    {"browser.<tool>.path", program_file},
    {"bundle.*", neither},
    {"bundle.<id>.*", scoped},
    {"bundle.<id>.uri", neither}, {"bundle.mode", neither}, {"bundle.version", neither},
    {"checkout.defaultRemote", neither}, {"checkout.guess", neither}, {"checkout.thresholdForParallelism", neither},
    {"checkout.workers", neither},
    {"clean.requireForce", neither},
    {"clone.defaultRemoteName", neither}, {"clone.filterSubmodules", neither}, {"clone.rejectShallow", neither},
    {"color.advice", neither}, {"color.advice.hint", neither}, {"color.blame.highlightRecent", neither},
    {"color.blame.repeatedLines", neither}, {"color.branch", neither}, {"color.branch.current", neither},
    {"color.branch.local", neither}, {"color.branch.plain", neither}, {"color.branch.remote", neither},
    {"color.branch.reset", neither}, {"color.branch.upstream", neither}, {"color.branch.worktree", neither},
    {"color.decorate.branch", neither}, {"color.decorate.grafted", neither}, {"color.decorate.HEAD", neither},
    {"color.decorate.remoteBranch", neither}, {"color.decorate.stash", neither}, {"color.decorate.tag", neither},
    {"color.diff", neither}, {"color.diff.commit", neither}, {"color.diff.context", neither},
    {"color.diff.contextBold", neither}, {"color.diff.contextDimmed", neither}, {"color.diff.frag", neither},
    {"color.diff.func", neither}, {"color.diff.meta", neither}, {"color.diff.new", neither},
    {"color.diff.newBold", neither}, {"color.diff.newDimmed", neither}, {"color.diff.newMoved", neither},
    {"color.diff.newMovedAlternative", neither}, {"color.diff.newMovedAlternativeDimmed", neither},
    {"color.diff.newMovedDimmed", neither}, {"color.diff.old", neither}, {"color.diff.oldBold", neither},
    {"color.diff.oldDimmed", neither}, {"color.diff.oldMoved", neither}, {"color.diff.oldMovedAlternative", neither},
    {"color.diff.oldMovedAlternativeDimmed", neither}, {"color.diff.oldMovedDimmed", neither},
    {"color.diff.plain", neither}, {"color.diff.whitespace", neither}, {"color.grep", neither},
    {"color.grep.column", neither}, {"color.grep.context", neither}, {"color.grep.filename", neither},
    {"color.grep.function", neither}, {"color.grep.lineNumber", neither}, {"color.grep.match", neither},
    {"color.grep.matchContext", neither}, {"color.grep.matchSelected", neither}, {"color.grep.selected", neither},
    {"color.grep.separator", neither}, {"color.interactive", neither}, {"color.interactive.error", neither},
    {"color.interactive.header", neither}, {"color.interactive.help", neither}, {"color.interactive.plain", neither},
    {"color.interactive.prompt", neither}, {"color.interactive.reset", neither}, {"color.pager", neither},
    {"color.push", neither}, {"color.push.error", neither}, {"color.remote", neither},
    {"color.remote.error", neither}, {"color.remote.hint", neither}, {"color.remote.success", neither},
    {"color.remote.warning", neither}, {"color.showBranch", neither}, {"color.status", neither},
    {"color.status.added", neither}, {"color.status.branch", neither}, {"color.status.changed", neither},
    {"color.status.header", neither}, {"color.status.localBranch", neither}, {"color.status.noBranch", neither},
    {"color.status.remoteBranch", neither}, {"color.status.unmerged", neither}, {"color.status.untracked", neither},
    {"color.status.updated", neither}, {"color.transport", neither}, {"color.transport.rejected", neither},
    {"color.ui", neither},
    {"column.branch", neither}, {"column.clean", neither}, {"column.status", neither}, {"column.tag", neither},
    {"column.ui", neither},
    {"commit.cleanup", neither}, {"commit.gpgSign", neither}, {"commit.status", neither},
    {"commit.template", data},
    {"commit.verbose", neither},
    {"commitGraph.generationVersion", neither}, {"commitGraph.maxNewFilters", neither},
    {"commitGraph.readChangedPaths", neither},
    {"committer.email", neither}, {"committer.name", neither},
    {"completion.commands", neither},
    {"core.abbrev", neither},
    {"core.alternateRefsCommand", program},
    {"core.alternateRefsPrefixes", neither},
    {"core.askPass", program_file},
    {"core.attributesFile", data},
    {"core.autocrlf", neither}, {"core.bare", neither}, {"core.bigFileThreshold", neither},
    {"core.checkRoundtripEncoding", neither}, {"core.checkStat", neither}, {"core.commentChar", neither},
    {"core.commitGraph", neither}, {"core.compression", neither}, {"core.createObject", neither},
    {"core.deltaBaseCacheLimit", neither},
    {"core.editor", program},
    {"core.eol", neither},
    {"core.excludesFile", data},
    {"core.fileMode", neither}, {"core.filesRefLockTimeout", neither},
    {"core.fsmonitor", program},
    {"core.fsmonitorHookVersion", neither}, {"core.fsync", neither}, {"core.fsyncMethod", neither},
    {"core.fsyncObjectFiles", neither},
    {"core.gitProxy", program_file, Form::proxy_command},
    {"core.hideDotFiles", neither},
    {"core.hooksPath", path},
    {"core.ignoreCase", neither}, {"core.ignoreStat", neither}, {"core.logAllRefUpdates", neither},
    {"core.looseCompression", neither}, {"core.multiPackIndex", neither}, {"core.notesRef", neither},
    {"core.packedGitLimit", neither}, {"core.packedGitWindowSize", neither}, {"core.packedRefsTimeout", neither},
    {"core.pager", program},
    {"core.precomposeUnicode", neither}, {"core.preferSymlinkRefs", neither}, {"core.preloadIndex", neither},
    {"core.protectHFS", neither}, {"core.protectNTFS", neither}, {"core.quotePath", neither},
    {"core.repositoryFormatVersion", neither}, {"core.restrictinheritedhandles", neither}, {"core.safecrlf", neither},
    {"core.sharedRepository", neither}, {"core.sparseCheckout", neither}, {"core.sparseCheckoutCone", neither},
    {"core.splitIndex", neither},
    {"core.sshCommand", program},
    {"core.symlinks", neither}, {"core.trustctime", neither}, {"core.unsetenvvars", neither},
    {"core.untrackedCache", neither}, {"core.useReplaceRefs", neither}, {"core.warnAmbiguousRefs", neither},
    {"core.whitespace", neither},
    {"core.worktree", path},
    {"credential.<url>.*", scoped},
    {"credential.helper", program},
    {"credential.protectProtocol", neither}, {"credential.sanitizePrompt", neither},
    {"credential.useHttpPath", neither}, {"credential.username", neither},
    {"credentialCache.ignoreSIGHUP", neither},
    {"credentialStore.lockTimeoutMS", neither},
    {"diff.<driver>.binary", neither}, {"diff.<driver>.cachetextconv", neither},
    {"diff.<driver>.command", program},
    {"diff.<driver>.textconv", program},
    {"diff.<driver>.wordRegex", neither}, {"diff.<driver>.xfuncname", neither}, {"diff.algorithm", neither},
    {"diff.autoRefreshIndex", neither}, {"diff.colorMoved", neither}, {"diff.colorMovedWS", neither},
    {"diff.context", neither}, {"diff.dirstat", neither},
    {"diff.external", program},
    {"diff.guitool", program},
    {"diff.ignoreSubmodules", neither}, {"diff.indentHeuristic", neither}, {"diff.interHunkContext", neither},
    {"diff.mnemonicPrefix", neither}, {"diff.noprefix", neither},
    {"diff.orderFile", data},
    {"diff.relative", neither}, {"diff.renameLimit", neither}, {"diff.renames", neither},
    {"diff.statGraphWidth", neither}, {"diff.submodule", neither}, {"diff.suppressBlankEmpty", neither},
    {"diff.tool", program},
    {"diff.wordRegex", neither}, {"diff.wsErrorHighlight", neither},
    {"difftool.<tool>.cmd", program},
    {"difftool.<tool>.path", program_file},
    {"difftool.prompt", neither}, {"difftool.trustExitCode", neither},
    {"extensions.objectFormat", neither}, {"extensions.worktreeConfig", neither},
    {"fastimport.unpackLimit", neither},
    {"feature.*", neither}, {"feature.experimental", neither}, {"feature.manyFiles", neither},
    {"fetch.fsck.<msg-id>", neither},
    {"fetch.fsck.skipList", path},
    {"fetch.fsckObjects", neither}, {"fetch.negotiationAlgorithm", neither}, {"fetch.output", neither},
    {"fetch.parallel", neither}, {"fetch.prune", neither}, {"fetch.pruneTags", neither},
    {"fetch.recurseSubmodules", neither}, {"fetch.showForcedUpdates", neither}, {"fetch.unpackLimit", neither},
    {"fetch.writeCommitGraph", neither},
    {"filter.<driver>.clean", program},
    {"filter.<driver>.process", program},  // read by git, left out of its list
    {"filter.<driver>.smudge", program},
    {"format.attach", neither}, {"format.cc", neither}, {"format.coverFromDescription", neither},
    {"format.coverLetter", neither}, {"format.encodeEmailHeaders", neither}, {"format.filenameMaxLength", neither},
    {"format.forceInBodyFrom", neither}, {"format.from", neither}, {"format.headers", neither},
    {"format.notes", neither}, {"format.numbered", neither}, {"format.outputDirectory", neither},
    {"format.pretty", neither}, {"format.signature", neither},
    {"format.signatureFile", data},
    {"format.signOff", neither}, {"format.subjectPrefix", neither}, {"format.suffix", neither},
    {"format.thread", neither}, {"format.to", neither}, {"format.useAutoBase", neither},
    {"fsck.badDate", neither}, {"fsck.badDateOverflow", neither}, {"fsck.badEmail", neither},
    {"fsck.badFilemode", neither}, {"fsck.badName", neither}, {"fsck.badObjectSha1", neither},
    {"fsck.badParentSha1", neither}, {"fsck.badTagName", neither}, {"fsck.badTimezone", neither},
    {"fsck.badTree", neither}, {"fsck.badTreeSha1", neither}, {"fsck.badType", neither},
    {"fsck.duplicateEntries", neither}, {"fsck.emptyName", neither}, {"fsck.extraHeaderEntry", neither},
    {"fsck.fullPathname", neither}, {"fsck.gitattributesBlob", neither}, {"fsck.gitattributesLarge", neither},
    {"fsck.gitattributesLineLength", neither}, {"fsck.gitattributesMissing", neither},
    {"fsck.gitattributesSymlink", neither}, {"fsck.gitignoreSymlink", neither}, {"fsck.gitmodulesBlob", neither},
    {"fsck.gitmodulesLarge", neither}, {"fsck.gitmodulesMissing", neither}, {"fsck.gitmodulesName", neither},
    {"fsck.gitmodulesParse", neither}, {"fsck.gitmodulesPath", neither}, {"fsck.gitmodulesSymlink", neither},
    {"fsck.gitmodulesUpdate", neither}, {"fsck.gitmodulesUrl", neither}, {"fsck.hasDot", neither},
    {"fsck.hasDotdot", neither}, {"fsck.hasDotgit", neither}, {"fsck.mailmapSymlink", neither},
    {"fsck.missingAuthor", neither}, {"fsck.missingCommitter", neither}, {"fsck.missingEmail", neither},
    {"fsck.missingNameBeforeEmail", neither}, {"fsck.missingObject", neither},
    {"fsck.missingSpaceBeforeDate", neither}, {"fsck.missingSpaceBeforeEmail", neither}, {"fsck.missingTag", neither},
    {"fsck.missingTagEntry", neither}, {"fsck.missingTaggerEntry", neither}, {"fsck.missingTree", neither},
    {"fsck.missingType", neither}, {"fsck.missingTypeEntry", neither}, {"fsck.multipleAuthors", neither},
    {"fsck.nulInCommit", neither}, {"fsck.nulInHeader", neither}, {"fsck.nullSha1", neither},
    {"fsck.skipList", path},
    {"fsck.treeNotSorted", neither}, {"fsck.unknownType", neither}, {"fsck.unterminatedHeader", neither},
    {"fsck.zeroPaddedDate", neither}, {"fsck.zeroPaddedFilemode", neither},
    {"fsmonitor.allowRemote", neither},
    {"fsmonitor.socketDir", path},
    {"gc.<pattern>.reflogExpire", neither}, {"gc.<pattern>.reflogExpireUnreachable", neither},
    {"gc.aggressiveDepth", neither}, {"gc.aggressiveWindow", neither}, {"gc.auto", neither},
    {"gc.autoDetach", neither}, {"gc.autoPackLimit", neither}, {"gc.bigPackThreshold", neither},
    {"gc.cruftPacks", neither}, {"gc.logExpiry", neither}, {"gc.packRefs", neither}, {"gc.pruneExpire", neither},
    {"gc.reflogExpire", neither}, {"gc.reflogExpireUnreachable", neither}, {"gc.rerereResolved", neither},
    {"gc.rerereUnresolved", neither}, {"gc.worktreePruneExpire", neither}, {"gc.writeCommitGraph", neither},
    {"gitcvs.<access_method>.*", scoped},  // read by git, left out of its list
    {"gitcvs.allBinary", neither}, {"gitcvs.commitMsgAnnotation", neither}, {"gitcvs.dbDriver", neither},
    {"gitcvs.dbName", path, Form::substituted},
    {"gitcvs.dbPass", neither}, {"gitcvs.dbTableNamePrefix", neither}, {"gitcvs.dbUser", neither},
    {"gitcvs.enabled", neither},
    {"gitcvs.logFile", path},
    {"gitcvs.usecrlfattr", neither},
    {"gitweb.avatar", neither}, {"gitweb.blame", neither}, {"gitweb.category", neither},
    {"gitweb.description", neither}, {"gitweb.grep", neither}, {"gitweb.highlight", neither},
    {"gitweb.owner", neither}, {"gitweb.patches", neither}, {"gitweb.pickaxe", neither},
    {"gitweb.remote_heads", neither}, {"gitweb.showSizes", neither}, {"gitweb.snapshot", neither},
    {"gitweb.url", neither},
    {"gpg.<format>.program", program_file},
    {"gpg.format", neither}, {"gpg.minTrustLevel", neither},
    {"gpg.program", program_file},
    {"gpg.ssh.allowedSignersFile", path},
    {"gpg.ssh.defaultKeyCommand", program_file, Form::split_command},
    {"gpg.ssh.revocationFile", path},
    {"grep.column", neither}, {"grep.extendedRegexp", neither}, {"grep.fallbackToNoIndex", neither},
    {"grep.fullName", neither}, {"grep.lineNumber", neither}, {"grep.patternType", neither},
    {"grep.threads", neither},
    {"gui.blamehistoryctx", neither}, {"gui.commitMsgWidth", neither}, {"gui.copyBlameThreshold", neither},
    {"gui.diffContext", neither}, {"gui.displayUntracked", neither}, {"gui.encoding", neither},
    {"gui.fastCopyBlame", neither}, {"gui.matchTrackingBranch", neither}, {"gui.newBranchTemplate", neither},
    {"gui.pruneDuringFetch", neither}, {"gui.spellingDictionary", neither}, {"gui.trustmtime", neither},
    {"guitool.<name>.argPrompt", neither},
    {"guitool.<name>.cmd", program},
    {"guitool.<name>.confirm", neither}, {"guitool.<name>.needsFile", neither}, {"guitool.<name>.noConsole", neither},
    {"guitool.<name>.noRescan", neither}, {"guitool.<name>.prompt", neither}, {"guitool.<name>.revPrompt", neither},
    {"guitool.<name>.revUnmerged", neither}, {"guitool.<name>.title", neither},
    {"help.autoCorrect", neither}, {"help.browser", neither}, {"help.format", neither},
    {"help.htmlPath", path, Form::url_or_path},
    {"http.<url>.*", scoped},
    {"http.cookieFile", path},
    {"http.curloptResolve", neither}, {"http.delegation", neither}, {"http.emptyAuth", neither},
    {"http.extraHeader", neither}, {"http.followRedirects", neither}, {"http.lowSpeedLimit", neither},
    {"http.lowSpeedTime", neither}, {"http.maxRequests", neither}, {"http.minSessions", neither},
    {"http.noEPSV", neither},
    {"http.pinnedPubkey", path, Form::pinned_key},
    {"http.postBuffer", neither}, {"http.proxy", neither}, {"http.proxyAuthMethod", neither},
    {"http.proxySSLCAInfo", path},
    {"http.proxySSLCert", path},
    {"http.proxySSLCertPasswordProtected", neither},
    {"http.proxySSLKey", path},
    {"http.saveCookies", neither}, {"http.schannelCheckRevoke", neither}, {"http.schannelUseSSLCAInfo", neither},
    {"http.sslBackend", neither},
    {"http.sslCAInfo", path},
    {"http.sslCAPath", path},
    {"http.sslCert", path},
    {"http.sslCertPasswordProtected", neither}, {"http.sslCipherList", neither},
    {"http.sslKey", path},
    {"http.sslTry", neither}, {"http.sslVerify", neither}, {"http.sslVersion", neither}, {"http.userAgent", neither},
    {"http.version", neither},
    {"i18n.commitEncoding", neither}, {"i18n.logOutputEncoding", neither},
    {"imap.authMethod", neither}, {"imap.folder", neither}, {"imap.host", neither}, {"imap.pass", neither},
    {"imap.port", neither}, {"imap.preformattedHTML", neither}, {"imap.sslverify", neither},
    {"imap.tunnel", program},
    {"imap.user", neither},
    {"include.path", path},
    {"includeIf.<condition>.path", path},
    {"index.recordEndOfIndexEntries", neither}, {"index.recordOffsetTable", neither}, {"index.sparse", neither},
    {"index.threads", neither}, {"index.version", neither},
    {"init.defaultBranch", neither},
    {"init.templateDir", path},
    {"instaweb.browser", neither},
    {"instaweb.gitwebdir", path},  // read by git, left out of its list
    {"instaweb.httpd", program_file, Form::first_word},
    {"instaweb.local", neither},
    {"instaweb.modulePath", path},
    {"instaweb.port", neither},
    {"interactive.diffFilter", program},
    {"interactive.singleKey", neither},
    {"log.abbrevCommit", neither}, {"log.date", neither}, {"log.decorate", neither}, {"log.diffMerges", neither},
    {"log.excludeDecoration", neither}, {"log.follow", neither}, {"log.graphColors", neither},
    {"log.initialDecorationSet", neither}, {"log.mailmap", neither}, {"log.showRoot", neither},
    {"log.showSignature", neither},
    {"lsrefs.unborn", neither},
    {"mailinfo.scissors", neither},
    {"mailmap.blob", neither},
    {"mailmap.file", data},
    {"maintenance.<task>.enabled", neither}, {"maintenance.<task>.schedule", neither}, {"maintenance.auto", neither},
    {"maintenance.commit-graph.auto", neither}, {"maintenance.incremental-repack.auto", neither},
    {"maintenance.loose-objects.auto", neither}, {"maintenance.strategy", neither},
    {"man.<tool>.cmd", program},
    {"man.<tool>.path", program_file},
    {"man.viewer", neither},
    {"merge.<driver>.driver", program},
    {"merge.<driver>.name", neither}, {"merge.<driver>.recursive", neither}, {"merge.autoStash", neither},
    {"merge.branchdesc", neither}, {"merge.conflictStyle", neither}, {"merge.defaultToUpstream", neither},
    {"merge.directoryRenames", neither}, {"merge.ff", neither},
    {"merge.guitool", program},
    {"merge.log", neither}, {"merge.renameLimit", neither}, {"merge.renames", neither},
    {"merge.renormalize", neither}, {"merge.stat", neither}, {"merge.suppressDest", neither},
    {"merge.tool", program},
    {"merge.verbosity", neither}, {"merge.verifySignatures", neither},
    {"mergetool.<tool>.cmd", program},
    {"mergetool.<tool>.hideResolved", neither},
    {"mergetool.<tool>.path", program_file},
    {"mergetool.<tool>.trustExitCode", neither}, {"mergetool.hideResolved", neither},
    {"mergetool.keepBackup", neither}, {"mergetool.keepTemporaries", neither}, {"mergetool.meld.hasOutput", neither},
    {"mergetool.meld.useAutoMerge", neither}, {"mergetool.prompt", neither}, {"mergetool.vimdiff.layout", neither},
    {"mergetool.writeToTemp", neither},
    {"notes.<name>.mergeStrategy", neither}, {"notes.displayRef", neither}, {"notes.mergeStrategy", neither},
    {"notes.rewrite.<command>", neither}, {"notes.rewriteMode", neither}, {"notes.rewriteRef", neither},
    {"pack.allowPackReuse", neither}, {"pack.compression", neither}, {"pack.deltaCacheLimit", neither},
    {"pack.deltaCacheSize", neither}, {"pack.depth", neither}, {"pack.indexVersion", neither},
    {"pack.island", neither}, {"pack.islandCore", neither}, {"pack.packSizeLimit", neither},
    {"pack.preferBitmapTips", neither}, {"pack.threads", neither}, {"pack.useBitmaps", neither},
    {"pack.useSparse", neither}, {"pack.window", neither}, {"pack.windowMemory", neither},
    {"pack.writeBitmapHashCache", neither}, {"pack.writeBitmapLookupTable", neither},
    {"pack.writeReverseIndex", neither},
    {"pager.<cmd>", program},
    {"pretty.<name>", neither},
    {"protocol.<name>.allow", neither}, {"protocol.allow", neither}, {"protocol.version", neither},
    {"pull.ff", neither}, {"pull.octopus", neither}, {"pull.rebase", neither}, {"pull.twohead", neither},
    {"push.autoSetupRemote", neither}, {"push.default", neither}, {"push.followTags", neither},
    {"push.gpgSign", neither}, {"push.negotiate", neither}, {"push.pushOption", neither},
    {"push.recurseSubmodules", neither}, {"push.useBitmaps", neither}, {"push.useForceIfIncludes", neither},
    {"rebase.abbreviateCommands", neither}, {"rebase.autoSquash", neither}, {"rebase.autoStash", neither},
    {"rebase.backend", neither}, {"rebase.forkPoint", neither}, {"rebase.instructionFormat", neither},
    {"rebase.missingCommitsCheck", neither}, {"rebase.rescheduleFailedExec", neither}, {"rebase.stat", neither},
    {"rebase.updateRefs", neither},
    {"receive.advertiseAtomic", neither}, {"receive.advertisePushOptions", neither}, {"receive.autogc", neither},
    {"receive.certNonceSeed", neither}, {"receive.certNonceSlop", neither}, {"receive.denyCurrentBranch", neither},
    {"receive.denyDeleteCurrent", neither}, {"receive.denyDeletes", neither},
    {"receive.denyNonFastForwards", neither}, {"receive.fsck.badDate", neither},
    {"receive.fsck.badDateOverflow", neither}, {"receive.fsck.badEmail", neither},
    {"receive.fsck.badFilemode", neither}, {"receive.fsck.badName", neither}, {"receive.fsck.badObjectSha1", neither},
    {"receive.fsck.badParentSha1", neither}, {"receive.fsck.badTagName", neither},
    {"receive.fsck.badTimezone", neither}, {"receive.fsck.badTree", neither}, {"receive.fsck.badTreeSha1", neither},
    {"receive.fsck.badType", neither}, {"receive.fsck.duplicateEntries", neither},
    {"receive.fsck.emptyName", neither}, {"receive.fsck.extraHeaderEntry", neither},
    {"receive.fsck.fullPathname", neither}, {"receive.fsck.gitattributesBlob", neither},
    {"receive.fsck.gitattributesLarge", neither}, {"receive.fsck.gitattributesLineLength", neither},
    {"receive.fsck.gitattributesMissing", neither}, {"receive.fsck.gitattributesSymlink", neither},
    {"receive.fsck.gitignoreSymlink", neither}, {"receive.fsck.gitmodulesBlob", neither},
    {"receive.fsck.gitmodulesLarge", neither}, {"receive.fsck.gitmodulesMissing", neither},
    {"receive.fsck.gitmodulesName", neither}, {"receive.fsck.gitmodulesParse", neither},
    {"receive.fsck.gitmodulesPath", neither}, {"receive.fsck.gitmodulesSymlink", neither},
    {"receive.fsck.gitmodulesUpdate", neither}, {"receive.fsck.gitmodulesUrl", neither},
    {"receive.fsck.hasDot", neither}, {"receive.fsck.hasDotdot", neither}, {"receive.fsck.hasDotgit", neither},
    {"receive.fsck.mailmapSymlink", neither}, {"receive.fsck.missingAuthor", neither},
    {"receive.fsck.missingCommitter", neither}, {"receive.fsck.missingEmail", neither},
    {"receive.fsck.missingNameBeforeEmail", neither}, {"receive.fsck.missingObject", neither},
    {"receive.fsck.missingSpaceBeforeDate", neither}, {"receive.fsck.missingSpaceBeforeEmail", neither},
    {"receive.fsck.missingTag", neither}, {"receive.fsck.missingTagEntry", neither},
    {"receive.fsck.missingTaggerEntry", neither}, {"receive.fsck.missingTree", neither},
    {"receive.fsck.missingType", neither}, {"receive.fsck.missingTypeEntry", neither},
    {"receive.fsck.multipleAuthors", neither}, {"receive.fsck.nulInCommit", neither},
    {"receive.fsck.nulInHeader", neither}, {"receive.fsck.nullSha1", neither},
    {"receive.fsck.skipList", path},
    {"receive.fsck.treeNotSorted", neither}, {"receive.fsck.unknownType", neither},
    {"receive.fsck.unterminatedHeader", neither}, {"receive.fsck.zeroPaddedDate", neither},
    {"receive.fsck.zeroPaddedFilemode", neither}, {"receive.fsckObjects", neither}, {"receive.hideRefs", neither},
    {"receive.keepAlive", neither}, {"receive.maxInputSize", neither}, {"receive.procReceiveRefs", neither},
    {"receive.shallowUpdate", neither}, {"receive.unpackLimit", neither}, {"receive.updateServerInfo", neither},
    {"remote.<name>.fetch", neither}, {"remote.<name>.mirror", neither},
    {"remote.<name>.partialclonefilter", neither}, {"remote.<name>.promisor", neither},
    {"remote.<name>.proxy", neither}, {"remote.<name>.proxyAuthMethod", neither}, {"remote.<name>.prune", neither},
    {"remote.<name>.pruneTags", neither}, {"remote.<name>.push", neither}, {"remote.<name>.pushurl", neither},
    {"remote.<name>.receivepack", program},
    {"remote.<name>.skipDefaultUpdate", neither}, {"remote.<name>.skipFetchAll", neither},
    {"remote.<name>.tagOpt", neither},
    {"remote.<name>.uploadpack", program},
    {"remote.<name>.url", neither},
    {"remote.<name>.vcs", program},
    {"remote.pushDefault", neither},
    {"remotes.<group>", neither},
    {"repack.cruftDepth", neither}, {"repack.cruftThreads", neither}, {"repack.cruftWindow", neither},
    {"repack.cruftWindowMemory", neither}, {"repack.packKeptObjects", neither}, {"repack.updateServerInfo", neither},
    {"repack.useDeltaBaseOffset", neither}, {"repack.useDeltaIslands", neither}, {"repack.writeBitmaps", neither},
    {"rerere.autoUpdate", neither}, {"rerere.enabled", neither},
    {"revert.reference", neither},
    {"safe.bareRepository", neither}, {"safe.directory", neither},
    {"sendemail.<identity>.*", scoped},
    {"sendemail.aliasesFile", path},
    {"sendemail.aliasFileType", neither}, {"sendemail.annotate", neither}, {"sendemail.bcc", neither},
    {"sendemail.cc", neither},
    {"sendemail.ccCmd", program},
    {"sendemail.chainReplyTo", neither}, {"sendemail.confirm", neither}, {"sendemail.envelopeSender", neither},
    {"sendemail.forbidSendmailVariables", neither}, {"sendemail.from", neither},
    {"sendemail.headerCmd", program},  // read by git, left out of its list
    {"sendemail.identity", neither}, {"sendemail.multiEdit", neither},
    {"sendemail.sendmailCmd", program},  // read by git, left out of its list
    {"sendemail.signedoffbycc", neither}, {"sendemail.smtpBatchSize", neither}, {"sendemail.smtpDomain", neither},
    {"sendemail.smtpEncryption", neither}, {"sendemail.smtpPass", neither}, {"sendemail.smtpReloginDelay", neither},
    {"sendemail.smtpServer", program_file},
    {"sendemail.smtpServerOption", neither}, {"sendemail.smtpServerPort", neither},
    {"sendemail.smtpsslcertpath", path},
    {"sendemail.smtpUser", neither}, {"sendemail.suppresscc", neither}, {"sendemail.suppressFrom", neither},
    {"sendemail.thread", neither}, {"sendemail.to", neither},
    {"sendemail.tocmd", program},
    {"sendemail.transferEncoding", neither}, {"sendemail.validate", neither}, {"sendemail.xmailer", neither},
    {"sequence.editor", program},
    {"showBranch.default", neither},
    {"sparse.expectFilesOutsideOfPatterns", neither},
    {"splitIndex.maxPercentChange", neither}, {"splitIndex.sharedIndexExpire", neither},
    {"ssh.variant", neither},
    {"stash.showIncludeUntracked", neither}, {"stash.showPatch", neither}, {"stash.showStat", neither},
    {"status.aheadBehind", neither}, {"status.branch", neither}, {"status.displayCommentPrefix", neither},
    {"status.relativePaths", neither}, {"status.renameLimit", neither}, {"status.renames", neither},
    {"status.short", neither}, {"status.showStash", neither}, {"status.showUntrackedFiles", neither},
    {"status.submoduleSummary", neither},
    {"submodule.<name>.active", neither}, {"submodule.<name>.branch", neither},
    {"submodule.<name>.fetchRecurseSubmodules", neither}, {"submodule.<name>.ignore", neither},
    {"submodule.<name>.update", program},
    {"submodule.<name>.url", neither}, {"submodule.active", neither}, {"submodule.alternateErrorStrategy", neither},
    {"submodule.alternateLocation", neither}, {"submodule.fetchJobs", neither},
    {"submodule.propagateBranches", neither}, {"submodule.recurse", neither},
    {"svn.authorsFile", data},  // read by git, left out of its list
    {"svn.authorsProg", program, Form::or_whole_name},  // read by git, left out of its list
    {"tag.forceSignAnnotated", neither}, {"tag.gpgSign", neither}, {"tag.sort", neither},
    {"tar.<format>.command", program},  // read by git, left out of its list
    {"tar.umask", neither},
    {"trace2.configParams", neither}, {"trace2.destinationDebug", neither}, {"trace2.envVars", neither},
    {"trace2.eventBrief", neither}, {"trace2.eventNesting", neither},
    {"trace2.eventTarget", path, Form::trace_target},
    {"trace2.maxFiles", neither}, {"trace2.normalBrief", neither},
    {"trace2.normalTarget", path, Form::trace_target},
    {"trace2.perfBrief", neither},
    {"trace2.perfTarget", path, Form::trace_target},
    {"trailer.<token>.cmd", program},  // read by git, left out of its list
    {"trailer.<token>.command", program},  // read by git, left out of its list
    {"transfer.advertiseSID", neither}, {"transfer.credentialsInUrl", neither}, {"transfer.fsckObjects", neither},
    {"transfer.hideRefs", neither}, {"transfer.unpackLimit", neither},
    {"uploadarchive.allowUnreachable", neither},
    {"uploadpack.allowAnySHA1InWant", neither}, {"uploadpack.allowFilter", neither},
    {"uploadpack.allowReachableSHA1InWant", neither}, {"uploadpack.allowRefInWant", neither},
    {"uploadpack.allowTipSHA1InWant", neither}, {"uploadpack.hideRefs", neither}, {"uploadpack.keepAlive", neither},
    {"uploadpack.packObjectsHook", program},
    {"uploadpackfilter.<filter>.allow", neither}, {"uploadpackfilter.allow", neither},
    {"uploadpackfilter.tree.maxDepth", neither},
    {"url.<base>.insteadOf", neither}, {"url.<base>.pushInsteadOf", neither},
    {"user.email", neither}, {"user.name", neither},
    {"user.signingKey", path, Form::signing_key},
    {"user.useConfigOnly", neither},
    {"versionsort.suffix", neither},
    {"web.browser", neither},
    {"worktree.guessRemote", neither},
};

using platform::text::ascii_lower;

// Compares ASCII case-insensitively: a subsection that differs only in case from one git reads is
// held as well, and git's list is matched whatever the case it prints.
constexpr int compare(std::string_view a, std::string_view b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const char x = ascii_lower(a[i]), y = ascii_lower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

constexpr bool placeholder(std::string_view part) {
  return part == "*" || (part.size() > 2 && part.front() == '<' && part.back() == '>');
}

enum class Sub : std::uint8_t { none, fixed, any };

// A pattern taken apart; an entry whose key is any has an empty key.
struct Entry {
  std::string_view section, subsection, key;
  Sub sub = Sub::none;
  bool any_key = false;
  std::uint16_t name = 0;
};

constexpr Entry parse(std::string_view pattern, std::size_t name) {
  const auto first = pattern.find('.'), last = pattern.rfind('.');
  Entry e;
  e.name = static_cast<std::uint16_t>(name);
  e.section = pattern.substr(0, first);
  const std::string_view key = pattern.substr(last + 1);
  e.any_key = placeholder(key);
  e.key = e.any_key ? std::string_view{} : key;
  if (first != last) {
    e.subsection = pattern.substr(first + 1, last - first - 1);
    e.sub = placeholder(e.subsection) ? Sub::any : Sub::fixed;
  }
  return e;
}

// The index's order: by section, then the named keys before any key, by key. The index holds
// them in lower case, as names come.
constexpr bool before(const Entry& a, const Entry& b) {
  if (const int c = a.section.compare(b.section)) return c < 0;
  if (a.any_key != b.any_key) return b.any_key;
  return a.key < b.key;
}

// The same, and among equals by subsection: a repeated pattern lies beside itself.
constexpr bool ordered(const Entry& a, const Entry& b) {
  if (before(a, b) || before(b, a)) return before(a, b);
  if (a.sub != b.sub) return a.sub < b.sub;
  return compare(a.subsection, b.subsection) < 0;
}

constexpr std::size_t kLetters = [] {
  std::size_t n = 0;
  for (const auto& name : kNames) n += name.pattern.size();
  return n;
}();

// The patterns in lower case, one after another.
constexpr auto kLower = [] {
  std::array<char, kLetters> out{};
  std::size_t at = 0;
  for (const auto& name : kNames) {
    for (const char c : name.pattern) out[at++] = ascii_lower(c);
  }
  return out;
}();

constexpr auto kIndex = [] {
  std::array<Entry, std::size(kNames)> index{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < index.size(); ++i) {
    index[i] = parse(std::string_view(kLower.data() + at, kNames[i].pattern.size()), i);
    at += kNames[i].pattern.size();
  }
  std::sort(index.begin(), index.end(), ordered);
  return index;
}();

constexpr bool well_formed() {
  for (const auto& name : kNames) {
    const auto first = name.pattern.find('.');
    if (first == 0 || first == std::string_view::npos || name.pattern.back() == '.') return false;
    if ((name.kind == scoped) != (parse(name.pattern, 0).sub == Sub::any && parse(name.pattern, 0).any_key)) {
      return false;
    }
    if (!fits(name.kind, name.form)) return false;
  }
  // No pattern twice.
  for (std::size_t i = 1; i < kIndex.size(); ++i) {
    const Entry &a = kIndex[i - 1], &b = kIndex[i];
    if (!ordered(a, b)) return false;
  }
  return true;
}
static_assert(well_formed());

// Where each section's entries lie in the index.
struct Section {
  std::string_view name;
  std::uint16_t from = 0, to = 0;
};

constexpr std::size_t kSectionCount = [] {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kIndex.size(); ++i) n += i == 0 || kIndex[i].section != kIndex[i - 1].section;
  return n;
}();

constexpr auto kSections = [] {
  std::array<Section, kSectionCount> out{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < kIndex.size(); ++i) {
    if (i == 0 || kIndex[i].section != kIndex[i - 1].section) out[n++] = {kIndex[i].section, static_cast<std::uint16_t>(i), 0};
    out[n - 1].to = static_cast<std::uint16_t>(i + 1);
  }
  return out;
}();

// The entry that decides `name`, the most particular first: a named subsection or none before
// any, a named key before any key.
const Name* decide(std::string_view section, const std::string_view* subsection, std::string_view key) {
  const auto found = std::ranges::lower_bound(kSections, section, {}, &Section::name);
  if (found == kSections.end() || found->name != section) return nullptr;
  const auto from = kIndex.begin() + found->from, to = kIndex.begin() + found->to;
  // The named keys, then those that take any key.
  const auto any = std::partition_point(from, to, [](const Entry& e) { return !e.any_key; });
  const auto [named, named_end] = std::ranges::equal_range(from, any, key, {}, &Entry::key);
  const Name* best = nullptr;
  int best_rank = 0;
  auto consider = [&](auto e, auto end, bool any_key) {
    for (; e != end; ++e) {
      int rank = 0;
      if (e->sub == Sub::any) {
        if (subsection) rank = any_key ? 1 : 2;
      } else if (e->sub == Sub::fixed ? subsection && compare(*subsection, e->subsection) == 0 : !subsection) {
        rank = any_key ? 3 : 4;
      }
      if (rank > best_rank) {
        best_rank = rank;
        best = &kNames[e->name];
      }
    }
  };
  consider(named, named_end, false);
  consider(any, to, true);
  if (best && best->kind == scoped) return decide(section, nullptr, key);
  return best;
}

const Name* decide(std::string_view name) {
  const auto first = name.find('.'), last = name.rfind('.');
  if (first == std::string_view::npos) return nullptr;
  const std::string_view subsection = name.substr(first + 1, last - first - 1);
  return decide(name.substr(0, first), first != last ? &subsection : nullptr, name.substr(last + 1));
}

}  // namespace

GitOption git_option(std::string_view name) {
  const Name* option = decide(name);
  if (!option) return GitOption::neither;
  switch (option->kind) {
    case program: return GitOption::program;
    case program_file: return GitOption::program_file;
    case path: return GitOption::path;
    case data: return GitOption::data;
    case neither:
    case scoped: break;
  }
  return GitOption::neither;
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The first word of `command` as git splits a command line itself: at white space, with '…' and
// "…" quotes and backslashes (but inside '…') taken away; none for a line git refuses.
std::optional<std::string> split_first(std::string_view command) {
  std::string first;
  bool in_first = true;
  char quote = 0;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (!quote && (blank(c) || c == '\r' || c == '\v' || c == '\f')) {
      in_first = false;
    } else if (!quote && (c == '\'' || c == '"')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    } else {
      char kept = c;
      if (c == '\\' && quote != '\'') {
        if (++i == command.size()) return std::nullopt;
        kept = command[i];
      }
      if (in_first) first += kept;
    }
  }
  if (quote) return std::nullopt;
  return first;
}

// The path of the program a program_file value names: a name without "/" is found on PATH.
std::optional<std::string> program_named(Form form, std::string_view value) {
  std::string name;
  switch (form) {
    case Form::proxy_command:
      name = value.substr(0, value.find(" for "));
      break;
    case Form::split_command:
      if (auto first = split_first(value)) name = std::move(*first);
      break;
    case Form::first_word: {
      const auto from = std::find_if_not(value.begin(), value.end(), blank);
      name.assign(from, std::find_if(from, value.end(), blank));
      // A pattern of file names: which one it names cannot be told here.
      if (name.find_first_of("*?[") != std::string::npos) return std::nullopt;
      break;
    }
    default:
      name = value;
  }
  if (name.find('/') == std::string::npos) return std::nullopt;
  // Taken as it stands: no "~" is expanded.
  if (name.starts_with('~')) name.insert(0, "./");
  return name;
}

}  // namespace

std::optional<std::string> path_value(std::string_view name, std::string_view value) {
  const Name* option = decide(name);
  if (!option || value.empty()) return std::nullopt;
  if (option->kind == program_file) return program_named(option->form, value);
  if (option->kind == program) {
    if (option->form != Form::or_whole_name) return std::nullopt;
    // Made absolute from where git runs it, found on no PATH.
    std::string whole(value);
    if (whole.starts_with('~')) whole.insert(0, "./");
    return whole;
  }
  if (option->kind != path && option->kind != data) return std::nullopt;
  switch (option->form) {
    case Form::trace_target:
      if (value.starts_with("af_unix:")) {
        value.remove_prefix(8);
        if (value.starts_with("stream:") || value.starts_with("dgram:")) value.remove_prefix(value.find(':') + 1);
      }
      // Git takes only an absolute path as a file, a folder or a socket.
      if (!value.starts_with('/')) return std::nullopt;
      break;
    case Form::pinned_key:
      if (value.starts_with("sha256//")) return std::nullopt;
      break;
    case Form::signing_key:
      if (value.starts_with("key::") || value.starts_with("ssh-")) return std::nullopt;
      // A key id or an e-mail address holds no "/".
      if (!value.starts_with('~') && value.find('/') == std::string_view::npos) return std::nullopt;
      break;
    case Form::url_or_path:
      if (value.find("://") != std::string_view::npos) return std::nullopt;
      break;
    case Form::substituted:
      if (value.find('%') != std::string_view::npos) return std::nullopt;
      break;
    default:
      break;
  }
  return std::string(value);
}

std::string git_option_spelled(std::string_view name) {
  const Name* option = decide(name);
  if (!option) return std::string(name);
  const auto first = name.find('.'), last = name.rfind('.');
  const std::string_view pattern = option->pattern;
  const std::string_view key = pattern.substr(pattern.rfind('.') + 1);
  std::string out(pattern.substr(0, pattern.find('.')));
  if (first != last) out += name.substr(first, last - first);
  out += '.';
  out += placeholder(key) ? name.substr(last + 1) : key;
  return out;
}

bool git_option_listed(std::string_view printed) {
  return std::ranges::any_of(kNames, [&](const Name& name) { return compare(name.pattern, printed) == 0; });
}

}  // namespace orvane_desktop::local_work
