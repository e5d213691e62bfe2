// A Java application that uses a card's key through one SunPKCS11 provider
// instance. Eight threads sign at once, each its own messages, with
// SHA256withRSA, RSASSA-PSS (the hash made here, the padding in the module)
// and SHA256withRSASSA-PSS (hash and padding in the module), PSS with SHA-256,
// MGF1-SHA-256 and a 32-byte salt, and with SHA512withRSA and
// SHA384withRSASSA-PSS (SHA-384, MGF1-SHA-384, a 48-byte salt), each thread
// taking them in turn. Then each ciphertext given is decrypted with
// RSA/ECB/PKCS1Padding (pkcs1) or RSA/ECB/NoPadding (raw). The caller checks
// every result with OpenSSL against the key's public file.
//
//   java -cp DIR ProviderClient CONFIG ALIAS COUNT [pkcs1:HEX|raw:HEX ...]
//                                      (the PIN: first line of standard input)
//
// Thread T's message I is "message I of thread T". Prints "sig ALGORITHM T I HEX"
// per signature, "done N" and "elapsed-ms MS" (the threads' time) after the
// threads; per ciphertext N (from 0) "plain N HEX", or "refused N EXCEPTION
// CAUSE" when the decryption fails.
// "FAIL ..." and exit 1 when anything else fails.
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.security.GeneralSecurityException;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.Security;
import java.security.Signature;
import java.security.spec.MGF1ParameterSpec;
import java.security.spec.PSSParameterSpec;
import java.util.Arrays;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;
import javax.crypto.Cipher;

public final class ProviderClient {
  static final int THREADS = 8;
  // The signature algorithms the threads take in turn, with their PSS
  // parameters (null: PKCS #1 v1.5).
  static final String[] ALGORITHMS = {
      "SHA256withRSA", "RSASSA-PSS", "SHA256withRSASSA-PSS", "SHA512withRSA", "SHA384withRSASSA-PSS"};
  static final PSSParameterSpec PSS256 = new PSSParameterSpec("SHA-256", "MGF1", MGF1ParameterSpec.SHA256, 32, 1);
  static final PSSParameterSpec PSS384 = new PSSParameterSpec("SHA-384", "MGF1", MGF1ParameterSpec.SHA384, 48, 1);
  static final PSSParameterSpec[] PARAMETERS = {null, PSS256, PSS256, null, PSS384};

  public static void main(String[] args) throws Exception {
    if (args.length < 3) {
      System.out.println("FAIL usage: ProviderClient CONFIG ALIAS COUNT [pkcs1:HEX|raw:HEX ...]");
      System.exit(1);
    }
    final int count = Integer.parseInt(args[2]);
    final Provider provider = Security.getProvider("SunPKCS11").configure(args[0]);
    final KeyStore store = KeyStore.getInstance("PKCS11", provider);
    final char[] pin = readPin(System.in);
    try {
      store.load(null, pin);
    } finally {
      Arrays.fill(pin, '\0');
    }
    final PrivateKey key = (PrivateKey) store.getKey(args[1], null);
    if (key == null) {
      System.out.println("FAIL no private key " + args[1]);
      System.exit(1);
    }

    final ConcurrentLinkedQueue<String> errors = new ConcurrentLinkedQueue<>();
    final AtomicInteger made = new AtomicInteger();
    final CountDownLatch start = new CountDownLatch(1);  // the threads begin together
    final Thread[] threads = new Thread[THREADS];
    for (int t = 0; t < THREADS; ++t) {
      final int thread = t;
      threads[t] = new Thread(() -> {
        try {
          // One signature object per algorithm and thread, used again after
          // each signature (a signature object is not shared between threads).
          final Signature[] signers = new Signature[ALGORITHMS.length];
          for (int a = 0; a < ALGORITHMS.length; ++a) {
            signers[a] = Signature.getInstance(ALGORITHMS[a], provider);
            if (PARAMETERS[a] != null) signers[a].setParameter(PARAMETERS[a]);
            signers[a].initSign(key);
          }
          start.await();
          for (int i = 0; i < count; ++i) {
            final int a = (thread + i) % ALGORITHMS.length;
            signers[a].update(("message " + i + " of thread " + thread).getBytes(StandardCharsets.US_ASCII));
            final byte[] signature = signers[a].sign();
            made.incrementAndGet();
            System.out.println("sig " + ALGORITHMS[a] + " " + thread + " " + i + " " + hex(signature));
          }
        } catch (Throwable e) {
          errors.add("thread " + thread + ": " + e);
          e.printStackTrace();
        }
      });
      threads[t].start();
    }
    final long begin = System.nanoTime();
    start.countDown();
    for (Thread t : threads) t.join();
    final long elapsed = System.nanoTime() - begin;
    for (String e : errors) System.out.println("FAIL " + e);
    System.out.println("done " + made.get());
    System.out.println("elapsed-ms " + elapsed / 1000000);

    for (int n = 3; n < args.length; ++n) {
      final String[] given = args[n].split(":", 2);
      final Cipher cipher =
          Cipher.getInstance(given[0].equals("raw") ? "RSA/ECB/NoPadding" : "RSA/ECB/PKCS1Padding", provider);
      cipher.init(Cipher.DECRYPT_MODE, key);
      try {
        System.out.println("plain " + (n - 3) + " " + hex(cipher.doFinal(unhex(given[1]))));
      } catch (GeneralSecurityException e) {
        System.out.println("refused " + (n - 3) + " " + e.getClass().getSimpleName() + " " + e.getCause());
      }
    }
    System.out.flush();
    System.exit(errors.isEmpty() ? 0 : 1);
  }

  // The first line of the input as characters; the bytes read are wiped.
  static char[] readPin(InputStream in) throws IOException {
    final byte[] buf = new byte[64];
    int n = 0;
    try {
      for (int b; n < buf.length && (b = in.read()) >= 0 && b != '\n';) buf[n++] = (byte) b;
      final char[] pin = new char[n];
      for (int i = 0; i < n; ++i) pin[i] = (char) (buf[i] & 0xff);
      return pin;
    } finally {
      Arrays.fill(buf, (byte) 0);
    }
  }

  static byte[] unhex(String text) {
    final byte[] bytes = new byte[text.length() / 2];
    for (int i = 0; i < bytes.length; ++i) bytes[i] = (byte) Integer.parseInt(text.substring(2 * i, 2 * i + 2), 16);
    return bytes;
  }

  static String hex(byte[] bytes) {
    final StringBuilder s = new StringBuilder(bytes.length * 2);
    for (byte b : bytes) s.append(String.format("%02x", b & 0xff));
    return s.toString();
  }
}
