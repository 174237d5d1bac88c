// compile_latex with the machine's own TeX: the engine passes, bibtex and latexmk as they
// really behave.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "fake_tex.hpp"
#include "platform/runtime.hpp"

namespace zelto::latex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::bundle_of;
using testing::text_file;

// Runs small documents through the TeX programs installed on the machine and checks the reply
// against what those programs really write. Two tests wrap pdflatex and bibtex in recording
// scripts and leave latexmk out, so compile_latex has to do the passes itself and the record shows
// their order. The last test uses the default setup instead. The document cites a key that the
// database below defines, so the key and the name refs have to stay the same in both.
constexpr const char* kCitingDocument = R"(\documentclass{article}
\begin{document}
Knuth wrote \cite{knuth}.
\bibliographystyle{plain}
\bibliography{refs}
\end{document}
)";
constexpr const char* kReferences = R"(@book{knuth, author = {Donald E. Knuth}, title = {The TeXbook},
  publisher = {Addison-Wesley}, year = {1984}}
)";

class RealTex : public ::testing::Test {
 protected:
  RealTex() {
    fs::create_directories(tmp);
    home.set_env("TMPDIR", tmp.string());
  }
  // The machine's programs, each run through a recording stand-in; latexmk left out.
  TexSetup recorded_engine_passes() {
    for (const char* name : {"pdflatex", "bibtex"}) {
      auto real = find_tex_program(name);
      EXPECT_TRUE(real) << name << " is not installed";
      // The quoted "$@" hands the arguments on unchanged, and exec makes the real program replace
      // the shell, so its exit status is what compile_latex sees.
      if (real) tex.program(name, "exec '" + real->string() + "' \"$@\"");
    }
    return tex.setup();
  }
  std::string pdf_of(const json& reply) {
    // A failed compile has null for its pdf. Null, a missing key and undecodable text all come out
    // as an empty string, so a check for the PDF header fails without an exception.
    auto pdf = crypto::base64_decode(reply.value("pdf", json()).is_string() ? reply["pdf"].get<std::string>() : "");
    return pdf.value_or("");
  }

  testing::TempHome home;
  fs::path tmp = home.root() / "tmp";
  testing::FakeTex tex{home.root()};
};

TEST_F(RealTex, a_bibliography_runs_bibtex_then_exactly_two_reruns) {
  auto setup = recorded_engine_passes();
  auto reply = runtime::block_on(compile_latex(
      bundle_of("paper.tex", {text_file("paper.tex", kCitingDocument), text_file("refs.bib", kReferences)}), setup));
  const std::string pass =
      "pdflatex -interaction=nonstopmode -file-line-error -no-shell-escape -halt-on-error paper.tex";
  // The first pass notes the citation in the .aux, bibtex makes the reference list from it, the
  // second pass takes the list in and the third resolves the citation. The last log asks for no
  // further pass.
  EXPECT_EQ(tex.runs(), (std::vector<std::string>{pass, "bibtex paper", pass, pass}));
  EXPECT_EQ(reply["ok"], true) << reply["log"];
  EXPECT_TRUE(pdf_of(reply).starts_with("%PDF"));
  EXPECT_NE(reply["log"].get<std::string>().find("Output written on paper.pdf"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(RealTex, errors_that_still_leave_a_pdf_answer_ok_and_a_fatal_one_answers_the_log_alone) {
  auto setup = recorded_engine_passes();
  // bibtex fails (no such database, exit status 2) and the citation stays undefined: the PDF
  // is written all the same.
  auto reply = runtime::block_on(compile_latex(
      bundle_of("c.tex", {text_file("c.tex", "\\documentclass{article}\\begin{document}See \\cite{nokey}.\n"
                                             "\\bibliographystyle{plain}\\bibliography{missing}\\end{document}\n")}),
      setup));
  // Read before the next compile adds its own lines. The failure of bibtex does not end the
  // compile: the passes go on and the PDF decides about `ok`.
  EXPECT_EQ(tex.runs().at(1), "bibtex c");
  EXPECT_EQ(reply["ok"], true) << reply["log"];
  EXPECT_TRUE(pdf_of(reply).starts_with("%PDF"));
  EXPECT_NE(reply["log"].get<std::string>().find("Citation `nokey' on page 1 undefined"), std::string::npos);

  // An undefined command halts TeX before any PDF.
  reply = runtime::block_on(compile_latex(
      bundle_of("broken.tex", {text_file("broken.tex", "\\documentclass{article}\\begin{document}Page one.\\newpage\n"
                                                       "\\undefinedcommand\n\\end{document}\n")}),
      setup));
  // Page one was already finished when the error came, yet no PDF is left, because the engine is
  // told to halt on the first error.
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["pdf"], nullptr);
  // The command is on the second line of the source, and the file and line in front come from the
  // -file-line-error option.
  EXPECT_NE(reply["log"].get<std::string>().find("broken.tex:2: Undefined control sequence"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(RealTex, latexmk_ignores_a_configuration_file_of_the_bundle) {
  // Lies outside the work directory, so it would outlast the compile if latexmk ran either
  // configuration file.
  const fs::path marker = home.root() / "marker";
  auto reply = runtime::block_on(compile_latex(bundle_of(
      "a.tex", {text_file("a.tex", "\\documentclass{article}\\begin{document}Hi\\end{document}\n"),
                text_file("latexmkrc", "system('touch " + marker.string() + "');\n"),
                text_file(".latexmkrc", "system('touch " + marker.string() + "');\n")})));
  EXPECT_EQ(reply["ok"], true) << reply["log"];
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace zelto::latex
