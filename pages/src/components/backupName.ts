/** The file name of a chosen backup: the part after the last "/" or "\" of its path. */
export function backupFileName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}
