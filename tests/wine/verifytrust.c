/* Asks Windows whether a file's Authenticode signature is trusted, as SmartScreen and the
 * shell do:
 *
 *   verifytrust.exe FILE CA.der
 *
 * The test's certificate authority is trusted for the call only: it is added to the
 * user's root store and removed afterwards. Prints WinVerifyTrust's result in hex and
 * exits 0 when it is success. Revocation is not checked: a throw-away authority has no
 * revocation list. */
#include <windows.h>

#include <softpub.h>
#include <stdio.h>
#include <wincrypt.h>
#include <wintrust.h>

int wmain(int argc, wchar_t **argv)
{
    static BYTE der[65536];
    if (argc != 3) {
        fwprintf(stderr, L"usage: verifytrust FILE CA.der\n");
        return 2;
    }
    FILE *ca = _wfopen(argv[2], L"rb");
    if (!ca) {
        fwprintf(stderr, L"cannot open %ls\n", argv[2]);
        return 2;
    }
    const DWORD size = (DWORD)fread(der, 1, sizeof der, ca);
    fclose(ca);
    HCERTSTORE root
        = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    PCCERT_CONTEXT added = NULL;
    if (!root
        || !CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der, size,
                                             CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
        fwprintf(stderr, L"cannot trust %ls: error %lu\n", argv[2], GetLastError());
        return 2;
    }

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_FILE_INFO file = { sizeof file };
    file.pcwszFilePath = argv[1];
    WINTRUST_DATA data = { sizeof data };
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    const LONG result = WinVerifyTrust(NULL, &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(NULL, &action, &data);

    CertDeleteCertificateFromStore(added);
    CertCloseStore(root, 0);
    printf("0x%08lX\n", (unsigned long)result);
    return result == 0 ? 0 : 1;
}
