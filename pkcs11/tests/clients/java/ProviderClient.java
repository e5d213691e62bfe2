// A Java application that signs from eight threads at once through one
// SunPKCS11 provider instance: each thread signs its own messages with
// SHA256withRSA, RSASSA-PSS (the hash made here, the padding in the module)
// and SHA256withRSASSA-PSS (hash and padding in the module), PSS with SHA-256,
// MGF1-SHA-256 and a 32-byte salt. The caller checks every signature with
// OpenSSL against the key's public file.
//
//   java -cp DIR SignFromThreads CONFIG ALIAS COUNT    (the PIN: first line of standard input)
//
// Thread T's message I is "message I of thread T". Prints "sig ALGORITHM T I HEX"
// per signature and "done N" at the end; "FAIL ..." and exit 1 when anything
// fails.
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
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

public final class SignFromThreads {
  static final int THREADS = 8;
  static final String[] ALGORITHMS = {"SHA256withRSA", "RSASSA-PSS", "SHA256withRSASSA-PSS"};
  static final PSSParameterSpec PSS = new PSSParameterSpec("SHA-256", "MGF1", MGF1ParameterSpec.SHA256, 32, 1);

  public static void main(String[] args) throws Exception {
    if (args.length != 3) {
      System.out.println("FAIL usage: SignFromThreads CONFIG ALIAS COUNT");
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
            if (ALGORITHMS[a].contains("PSS")) signers[a].setParameter(PSS);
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
    start.countDown();
    for (Thread t : threads) t.join();
    for (String e : errors) System.out.println("FAIL " + e);
    System.out.println("done " + made.get());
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

  static String hex(byte[] bytes) {
    final StringBuilder s = new StringBuilder(bytes.length * 2);
    for (byte b : bytes) s.append(String.format("%02x", b & 0xff));
    return s.toString();
  }
}
