/*
 * Runs the two browser trust actions and turns their outcome into text for the user.
 * ChangeBrowserTrust prepares the local authority when adding, gives its certificate path and the
 * user's home to a TBrowserTrust, and passes the outcome to DescribeBrowserTrust. That function
 * builds one text from the changed, unchanged and failed stores, so a partly successful run
 * reports each group. Nothing is kept between calls.
 */
#include "app/BrowserTrustAction.h"

#include "app/TextFormat.h"
#include "config/Settings.h"
#include "tls/DefaultCertificate.h"

namespace tarvo::app {

namespace {

void AddStores(std::string& text, const std::vector<std::filesystem::path>& stores) {
  for (const auto& store : stores) text += "\n  " + store.string();
}

}  // namespace

std::string DescribeBrowserTrust(const tls::TBrowserTrustOutcome& outcome, bool added,
                                 const TTranslate& translate) {
  using TResult = tls::TBrowserTrustOutcome::TResult;
  // These two results return one fixed text before the store lists are looked at.
  if (outcome.Result == TResult::NoCertutil)
    return translate(
        "certutil was not found, so nothing was changed. Install the package libnss3-tools, "
        "then try again.");
  if (outcome.Result == TResult::NoStore)
    return translate(
        "No browser profile of this user was found, so nothing was changed. Start the browser "
        "once, then try again.");

  std::string text;
  // The blank line goes before a paragraph, not after it, so a skipped group leaves no gap: with
  // nothing changed, the text starts directly at the next group.
  auto paragraph = [&text](const std::string& line) {
    if (!text.empty()) text += "\n\n";
    text += line;
  };
  if (!outcome.Changed.empty()) {
    paragraph(FormatStr(translate(added ? "The local authority \"%s\" of this installation is now "
                                          "trusted for localhost by the browsers using:"
                                        : "The local authority \"%s\" of this installation is no "
                                          "longer trusted by the browsers using:"),
                        outcome.AuthorityName));
    AddStores(text, outcome.Changed);
  }
  if (!outcome.AlreadySo.empty()) {
    paragraph(translate(added ? "It was already trusted in:" : "It was not in:"));
    AddStores(text, outcome.AlreadySo);
  }
  for (const auto& [store, message] : outcome.Failed)
    paragraph(FormatStrs(translate("Could not change %s: %s"), {store.string(), message}));
  // A restart is asked for only when a store changed. The button's caption goes through
  // `translate` by itself, so the hint names the button as the dialog shows it.
  if (!outcome.Changed.empty())
    paragraph(added ? FormatStr(translate("Restart the browser for the change to take effect. To "
                                          "undo it, click \"%s\" in the TLS configuration."),
                                translate(kRemoveFromBrowsersText))
                    : translate("Restart the browser for the change to take effect."));
  return text;
}

std::string ChangeBrowserTrust(const config::TSettings& settings, bool add,
                               const std::filesystem::path& home, const TTranslate& translate) {
  const std::filesystem::path dir = settings.AppDir;
  // Removing skips this step, so it makes no authority just to take it out.
  if (add) {
    bool made = false;
    // Fetched in its own statement before the pair is built, so that `made` is passed on as the
    // call left it.
    const std::string authority = settings.LocalAuthorityPassword(made);
    tls::EnsureDefaultCertificate(dir, settings.KeyPassword.get(), {authority, made});
  }
  tls::TBrowserTrust::TOptions options;
  options.Home = home;
  const tls::TBrowserTrust trust(dir / tls::kLocalAuthorityCertFileName, options);
  return DescribeBrowserTrust(add ? trust.Trust() : trust.Remove(), add, translate);
}

}  // namespace tarvo::app
