/** The maker's support site, named by the parent-facing error details. */
export const SUPPORT_ADDRESS = "https://corvanta.ai";
