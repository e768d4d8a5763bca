#pragma once

#include <vesk/Base.h>
#include <vesk/Containers.h>
#include <vesk/Error.h>
#include <vesk/String.h>
#include <vesk/WindowsPathTraits.h>
#include <vesk/WorkDirectory.h>

namespace vesk {

// A path text and a mark that says whether the text is already normalised and absolute. The
// rules of TTraits decide what a root, a separator and an absolute text are; this template
// only splits, resolves "." and "..", anchors and joins. A value type: copied, never shared.
template <class TTraits>
class TPathImpl : public CBase, public TTraits {
public:
    TPathImpl() : normalized(false) {}

    // Unmarked. A text that the rules cannot use as it stands is normalised once (without
    // anchoring it); it stays unmarked all the same.
    explicit TPathImpl(const String& text) : text(text), normalized(false) {
        if (TTraits::pathNeedsToBeNormalizedToBeValid(text)) this->text = getNormalized(false, TPathImpl()).text;
    }

    TPathImpl(const TPathImpl& other) : CBase(), TTraits(), text(other.text), normalized(other.normalized) {}

    TPathImpl& operator=(const TPathImpl& other) {
        text = other.text;
        normalized = other.normalized;
        return *this;
    }

    String toString() const { return text; }
    String toAPIPath() const { return TTraits::toAPIPath(text); }
    bool isNormalized() const { return normalized; }

    // With makeAbsolute, a relative text is first anchored at base, or at the current directory
    // when base is empty. A marked path comes back as it is. Throws CBadPathError when ".."
    // climbs above a root.
    TPathImpl getNormalized(bool makeAbsolute, const TPathImpl& base) const {
        if (normalized) return *this;

        String work = text;
        if (makeAbsolute && !text.isEmpty() && !TTraits::isAbsolute(text)) {
            work = base.text.isEmpty() ? TPathImpl(getCurrentWorkDirectoryAsString()).join(*this).text
                                       : base.join(*this).text;
        }

        TTraits::normalizeSeparators(work);
        int keep = 0;
        const int rootLength = TTraits::getRootLength(work, &keep);

        TList<String> components;
        const size_t length = work.getLength();
        size_t pos = rootLength == -1 ? 0 : static_cast<size_t>(rootLength);
        while (pos < length) {
            size_t end = work.find(L'\\', pos);
            if (end == String::npos) end = length;
            if (end > pos) collect(components, work.substr(pos, end - pos), rootLength != -1);
            pos = end + 1;
        }

        String root;
        if (rootLength != -1) {
            root = work.substr(0, static_cast<size_t>(keep));
            TTraits::normalizeRoot(root);
        }
        String rebuilt = root;
        for (const String& component : components) {
            if (!rebuilt.isEmpty() && !endsWithSep(rebuilt)) rebuilt += L'\\';
            rebuilt += component;
        }
        TTraits::finalizeNormalizedPath(rebuilt);
        keepRoot(rebuilt, root, rootLength != -1);

        TPathImpl result(rebuilt);
        result.normalized = makeAbsolute || TTraits::isAbsolute(result.text);
        return result;
    }

    TPathImpl getNormalizedLowerCase(bool makeAbsolute, const TPathImpl& base) const {
        TPathImpl result = getNormalized(makeAbsolute, base);
        result.text.MakeLower();
        return result;
    }

    // This path followed by relative; an absolute right side replaces this one, mark included.
    TPathImpl join(const TPathImpl& relative) const {
        if (relative.text.isEmpty()) return *this;
        if (TTraits::isAbsolute(relative.text)) return relative;
        return TPathImpl(getStringWithTrailingSep() + relative.text);
    }

    // The last component without trailing separators; a text that is only a root comes whole.
    String getFileName() const {
        if (text.isEmpty()) return String();
        const String seps = TTraits::getAllSeps();
        const size_t last = text.find_last_not_of(seps);
        if (last != String::npos && last != 0) {
            const size_t sep = text.find_last_of(seps, last - 1);
            if (sep != String::npos) {
                int keep = 0;
                const int rootLength = TTraits::getRootLength(text, &keep);
                if (rootLength == -1 || static_cast<long long>(sep) >= static_cast<long long>(rootLength) - 1)
                    return text.substr(sep + 1, last - sep);
            }
        }
        if (TTraits::isAbsolute(text)) return text;
        if (endsWithSep(text)) return text.substr(0, text.getLength() - 1);
        return text;
    }

    // The file name up to its first dot; a dot in the first place does not count.
    String getFileNameWithoutExtension() const {
        const String name = getFileName();
        if (name.isEmpty()) return name;
        const size_t dot = name.find(L'.', 1);
        return dot == String::npos ? name : name.substr(0, dot);
    }

    String getStringWithTrailingSep() const {
        if (text.isEmpty() || endsWithSep(text)) return text;
        return text + TTraits::getSep();
    }

private:
    // One component of a text being normalised: "." goes, ".." takes back the last one.
    void collect(TList<String>& components, String component, bool rooted) const {
        if (component == L".") return;
        if (component == L"..") {
            if (!components.empty() && components.back() != L"..") {
                components.pop_back();
                return;
            }
            if (rooted) throw CBadPathError(L"Invalid path: " + text);
            // Nothing to climb out of in a relative text: keep it for whoever anchors it later.
            components.push_back(component);
            return;
        }
        TTraits::normalizeComponent(component);
        if (!component.isEmpty()) components.push_back(component);
    }

    // Once the components between them and the root are gone, leading components can read as a
    // root of their own ("a\..\C:\x" as C:\, "\a\..\??\x" as \??\x). A "." right after the root
    // keeps them components, so that a text keeps the kind of root it was built from and
    // normalising it again gives the same text.
    static void keepRoot(String& rebuilt, const String& root, bool rooted) {
        int keep = 0;
        const int readRoot = TTraits::getRootLength(rebuilt, &keep);
        const bool same = rooted ? readRoot == static_cast<int>(root.getLength()) && rebuilt.substr(0, root.getLength()) == root
                                 : readRoot == -1;
        if (!same) rebuilt = root + L".\\" + rebuilt.substr(root.getLength());
    }

    static bool endsWithSep(const String& value) {
        if (value.isEmpty()) return false;
        const wchar_t last = value[value.getLength() - 1];
        return last == L'\\' || last == L'/';
    }

    String text;
    bool normalized;
};

// The driver service code's one kind of path.
using CWindowsPath = TPathImpl<CWindowsPathTraits>;

}  // namespace vesk
